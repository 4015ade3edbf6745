// The PipeWire export: every camera that the platform daemon shows is published as one PipeWire
// camera device with its nodes (CameraNode) while a PipeWire daemon is reachable.
//
// The export looks at the platform's camera list every poll interval and publishes, replaces or
// withdraws nodes to match it; a camera is the same camera while its UID and streams stay the
// same. It connects to PipeWire at start and, whenever that fails or the connection is lost,
// again every retry interval; while PipeWire is away no node exists and no camera runs for it,
// and the cameras keep serving the platform's own readers. While connected, a consumer whose link
// to a node fails (a format no node offers) has its stream ended with the reason (LinkWatch).
//
// Threads: one. Construct, run and destroy the export on the thread that runs `loop`.
#pragma once

#include <pipewire/pipewire.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/pipewire/CameraNode.h"
#include "tools/pipewire/LinkWatch.h"

namespace hostos::tools::pipewire {

struct ExportOptions {
    std::chrono::milliseconds poll{500};
    std::chrono::milliseconds retry{500};
};

class Export {
  public:
    // Connects at once, or arms the retry; throws std::runtime_error when PipeWire's library cannot
    // make a context at all (a broken installation).
    Export(pw_main_loop* loop, ExportOptions options, Log log);
    ~Export();
    Export(const Export&) = delete;
    Export& operator=(const Export&) = delete;

    // Counters of every node published so far, by node name, and the PipeWire connections made.
    nlohmann::json stats() const;

  private:
    void connect();
    void disconnect();
    void lost(const std::string& why);
    void poll();
    void arm(spa_source* timer, std::chrono::milliseconds after, std::chrono::milliseconds every);
    // Counts a node's frames among the withdrawn ones.
    void remember(const CameraNode& node);
    // Withdraws every node, remembering its counters.
    void withdrawAll();

    pw_loop* const loop_;
    const ExportOptions options_;
    const Log log_;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    spa_hook coreListener_{};
    pw_core_events coreEvents_{};
    spa_source* pollTimer_ = nullptr;
    spa_source* retryTimer_ = nullptr;
    std::map<std::string, std::unique_ptr<CameraNode>> nodes_;  // by device UID
    std::unique_ptr<LinkWatch> links_;                          // while connected
    nlohmann::json finished_ = nlohmann::json::object();        // counters of withdrawn nodes
    // Cameras not published, by UID, with the reason last logged: each reason is logged once.
    std::map<std::string, std::string> unpublished_;
    std::uint64_t connections_ = 0;
    bool cameraListReadable_ = true;
    bool retrying_ = false;  // the connection failed or was lost; the retry timer is armed
};

}  // namespace hostos::tools::pipewire
