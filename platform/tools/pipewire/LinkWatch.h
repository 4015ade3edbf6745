// The links from this export's nodes to their consumers, and what a consumer is told when its
// link fails.
//
// PipeWire reports a link that finds no format both ends take (or fails otherwise) only to the
// session manager that made the link; the consumer's stream waits, unlinked, for ever. The watch
// sees every link whose output is one of the export's nodes; when one fails it logs which
// consumer asked for what the node does not offer, and ends the consumer's stream with the error,
// as a session manager ends a stream it cannot serve (the client's error on the consumer's node),
// so that the program reports a negotiation error instead of hanging.
//
// Threads: the thread of the PipeWire loop of `core`, like the export.
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "tools/pipewire/FormatNode.h"

namespace hostos::tools::pipewire {

class LinkWatch {
  public:
    // The export's node with this global id; null when it is none of its own.
    using Lookup = std::function<const FormatNode*(std::uint32_t nodeId)>;

    // Watches `core`'s registry until destroyed. None when PipeWire gives no registry (the
    // reason in *why).
    static std::unique_ptr<LinkWatch> create(pw_core* core, Lookup ours, Log log, std::string* why);
    ~LinkWatch();
    LinkWatch(const LinkWatch&) = delete;
    LinkWatch& operator=(const LinkWatch&) = delete;

  private:
    struct Link;
    struct NodeInfo {
        std::optional<std::uint32_t> client;  // the client that made it
        std::string name;
    };

    LinkWatch(Lookup ours, Log log);
    void global(std::uint32_t id, const char* type, const spa_dict* props);
    void globalRemoved(std::uint32_t id);
    void linkInfo(std::uint32_t id, const pw_link_info& info);

    const Lookup ours_;
    const Log log_;
    pw_registry* registry_ = nullptr;
    spa_hook registryListener_{};
    pw_registry_events registryEvents_{};
    std::map<std::uint32_t, NodeInfo> nodes_;               // every node, by global id
    std::map<std::uint32_t, std::unique_ptr<Link>> links_;  // links bound, by global id
    std::set<std::uint32_t> told_;                          // failed links already reported
};

}  // namespace hostos::tools::pipewire
