// Links from the export's nodes: a failed one ends its consumer's stream with the reason.
#include "tools/pipewire/LinkWatch.h"

#include <spa/utils/result.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace hostos::tools::pipewire {

namespace {

// Reads a numeric id from a property. The whole text must be a number: "42" gives 42, while "42x",
// an empty value, a missing key or null props give none.
std::optional<std::uint32_t> idProperty(const spa_dict* props, const char* key) {
    const char* value = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
    if (value == nullptr || *value == '\0') return std::nullopt;
    char* end = nullptr;
    const unsigned long id = std::strtoul(value, &end, 10);
    if (*end != '\0') return std::nullopt;
    return static_cast<std::uint32_t>(id);
}

// Joins the format names with commas, in the node's order of preference, for the message to a
// consumer.
std::string offered(const NodeProfile& profile) {
    std::string list;
    for (const PixelFormat f : profile.formats) {
        if (!list.empty()) list += ", ";
        list += formatName(f);
    }
    return list;
}

}  // namespace

// One watched link with its proxy. PipeWire keeps pointers to the listener and the event table, so
// a Link lives on the heap and does not move while it is in links_.
struct LinkWatch::Link {
    LinkWatch* watch = nullptr;
    std::uint32_t id = 0;
    pw_link* proxy = nullptr;
    spa_hook listener{};
    pw_link_events events{};

    ~Link() {
        // Detached before the proxy is destroyed, so no event can reach a Link that is going away.
        spa_hook_remove(&listener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(proxy));
    }
};

std::unique_ptr<LinkWatch> LinkWatch::create(pw_core* core, Lookup ours, Log log,
                                             std::string* why) {
    std::unique_ptr<LinkWatch> watch(new LinkWatch(std::move(ours), std::move(log)));
    watch->registry_ = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
    if (watch->registry_ == nullptr) {
        *why = std::string("PipeWire gave no registry: ") + std::strerror(errno);
        return nullptr;
    }
    // The registry first reports the objects that already exist and then new ones, so nodes_ also
    // covers consumers older than this watch.
    pw_registry_add_listener(watch->registry_, &watch->registryListener_, &watch->registryEvents_,
                             watch.get());
    return watch;
}

LinkWatch::LinkWatch(Lookup ours, Log log) : ours_(std::move(ours)), log_(std::move(log)) {
    registryEvents_.version = PW_VERSION_REGISTRY_EVENTS;
    registryEvents_.global = [](void* data, std::uint32_t id, std::uint32_t, const char* type,
                                std::uint32_t, const spa_dict* props) {
        static_cast<LinkWatch*>(data)->global(id, type, props);
    };
    registryEvents_.global_remove = [](void* data, std::uint32_t id) {
        static_cast<LinkWatch*>(data)->globalRemoved(id);
    };
}

LinkWatch::~LinkWatch() {
    // Link proxies were bound through the registry, so they are released before it.
    links_.clear();
    if (registry_ != nullptr) {
        spa_hook_remove(&registryListener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    }
}

// Records every node's client and name, since linkInfo() needs them to reach a consumer, and binds
// to links that may start at one of our nodes.
void LinkWatch::global(std::uint32_t id, const char* type, const spa_dict* props) {
    if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
        const char* name = props != nullptr ? spa_dict_lookup(props, PW_KEY_NODE_NAME) : nullptr;
        nodes_[id] = {idProperty(props, PW_KEY_CLIENT_ID), name != nullptr ? name : ""};
        return;
    }
    if (std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0) return;
    // Links from other nodes are not ours to watch; where the registry does not say, the link's
    // info does.
    if (const auto output = idProperty(props, PW_KEY_LINK_OUTPUT_NODE); output && !ours_(*output))
        return;
    // The registry announces only that a link exists; its state and error come as info events on a
    // bound proxy.
    auto* proxy = static_cast<pw_link*>(
        pw_registry_bind(registry_, id, PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, 0));
    if (proxy == nullptr) return;
    auto link = std::make_unique<Link>();
    link->watch = this;
    link->id = id;
    link->proxy = proxy;
    link->events.version = PW_VERSION_LINK_EVENTS;
    link->events.info = [](void* data, const pw_link_info* info) {
        auto* l = static_cast<Link*>(data);
        if (info != nullptr) l->watch->linkInfo(l->id, *info);
    };
    pw_link_add_listener(proxy, &link->listener, &link->events, link.get());
    // The listener was given the Link's address, which stays the same when the unique_ptr moves
    // into the map.
    links_[id] = std::move(link);
}

// The id may belong to a node or a link, so it is erased from all three. PipeWire can reuse ids:
// if told_ kept this one, a later link with the same id would fail without its consumer being
// told.
void LinkWatch::globalRemoved(std::uint32_t id) {
    nodes_.erase(id);
    links_.erase(id);
    told_.erase(id);
}

// Called for each info event of a watched link. Acts on the first error only: it builds a message
// from what our node offers and sends it to the client that owns the consuming node.
void LinkWatch::linkInfo(std::uint32_t id, const pw_link_info& info) {
    const FormatNode* node = ours_(info.output_node_id);
    if (node == nullptr) return;  // not from one of our nodes after all
    if (info.state != PW_LINK_STATE_ERROR || told_.count(id) != 0) return;
    // Marked before the consumer is looked up, so a failure that cannot be delivered is also
    // logged just once.
    told_.insert(id);
    const std::string reason = info.error != nullptr ? info.error : "the link failed";
    const auto consumer = nodes_.find(info.input_node_id);
    // Gives "node 57 (viewer)" for a node named viewer, or "node 57" when the name is not known.
    const std::string who = "node " + std::to_string(info.input_node_id) +
                            (consumer != nodes_.end() && !consumer->second.name.empty()
                                 ? " (" + consumer->second.name + ")"
                                 : "");
    const NodeProfile* profile = &node->profile();
    // A node that streams has one format for all its consumers (PipeWire's rule).
    const std::string message =
        "not negotiated: \"" + profile->description + "\" offers " +
        (node->streaming() ? std::string(formatName(node->format())) + " while it streams to others"
                           : offered(*profile)) +
        " and " + who + " takes none of that (" + reason + ")";
    // Errors are sent to a client, not to a node, so without the node's client id the log is the
    // only place to report this.
    if (consumer == nodes_.end() || !consumer->second.client) {
        log_("the link from \"" + profile->description + "\" to " + who + " failed (" + reason +
             "); its client is unknown, so it was not told");
        return;
    }
    // Bound just to send this one error and destroyed right after it.
    auto* client = static_cast<pw_client*>(pw_registry_bind(
        registry_, *consumer->second.client, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
    if (client == nullptr) {
        log_("the link from \"" + profile->description + "\" to " + who + " failed (" + reason +
             "); its client could not be reached: " + std::strerror(errno));
        return;
    }
    // The error travels before the proxy's destruction on the same connection.
    pw_client_error(client, info.input_node_id, -EINVAL, message.c_str());
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(client));
    log_(message + "; the consumer's stream was ended");
}

}  // namespace hostos::tools::pipewire
