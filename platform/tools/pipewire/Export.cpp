// The PipeWire export: the connection to PipeWire, its loss and return, and the nodes that follow
// the platform's camera list.
#include "tools/pipewire/Export.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace hostos::tools::pipewire {

namespace {

// These keys are what add() merges and stats() reports, so a counter that is left out here appears
// in neither.
nlohmann::json toJson(const NodeCounters& c) {
    return {{"received", c.received},     {"sent", c.sent},   {"noBuffer", c.noBuffer},
            {"superseded", c.superseded}, {"unfit", c.unfit}, {"starts", c.starts}};
}

// Adds the counters to those in `into` (a fresh slot is null).
void add(nlohmann::json& into, const NodeCounters& c) {
    // A slot made by operator[] for a new name is null, and value() below needs an object.
    if (into.is_null()) into = nlohmann::json::object();
    const nlohmann::json more = toJson(c);
    // Sums key by key, a missing key counting as 0: a slot with "received" 10 and counters with
    // received 5 give 15.
    for (const auto& [key, value] : more.items()) {
        into[key] = into.value(key, std::uint64_t{0}) + value.get<std::uint64_t>();
    }
}

}  // namespace

// Builds the context, the core's event table and both timers before connect(), which arms the
// retry timer on failure and so needs it to exist. The poll timer keeps running without a
// connection; poll() then returns at once.
Export::Export(pw_main_loop* loop, ExportOptions options, Log log)
    : loop_(pw_main_loop_get_loop(loop)), options_(options), log_(std::move(log)) {
    context_ = pw_context_new(loop_, nullptr, 0);
    if (context_ == nullptr) {
        throw std::runtime_error(std::string("cannot create a PipeWire context: ") +
                                 std::strerror(errno));
    }
    coreEvents_.version = PW_VERSION_CORE_EVENTS;
    coreEvents_.error = [](void* data, std::uint32_t id, int, int res, const char* message) {
        // Errors of single objects reach their own listeners; only the core's own ends the link.
        if (id == PW_ID_CORE && res == -EPIPE) {
            static_cast<Export*>(data)->lost(message != nullptr ? message : "connection lost");
        }
    };
    pollTimer_ = pw_loop_add_timer(
        loop_, [](void* data, std::uint64_t) { static_cast<Export*>(data)->poll(); }, this);
    retryTimer_ = pw_loop_add_timer(
        loop_, [](void* data, std::uint64_t) { static_cast<Export*>(data)->connect(); }, this);
    arm(pollTimer_, options_.poll, options_.poll);
    connect();
}

// The nodes, the link watch and the core live in the context, so they go first and the context
// last.
Export::~Export() {
    disconnect();
    pw_loop_destroy_source(loop_, pollTimer_);
    pw_loop_destroy_source(loop_, retryTimer_);
    pw_context_destroy(context_);
}

void Export::arm(spa_source* timer, std::chrono::milliseconds after,
                 std::chrono::milliseconds every) {
    // Splits milliseconds into seconds and nanoseconds: 1500 ms becomes 1 s and 500,000,000 ns.
    const auto toTimespec = [](std::chrono::milliseconds d) {
        timespec t{};
        t.tv_sec = static_cast<time_t>(d.count() / 1000);
        t.tv_nsec = static_cast<long>(d.count() % 1000) * 1'000'000;
        return t;
    };
    timespec value = toTimespec(after), interval = toTimespec(every);
    // A zero value would disarm the timer; "at once" is one nanosecond.
    if (value.tv_sec == 0 && value.tv_nsec == 0) value.tv_nsec = 1;
    // The times are relative to now (the last argument), and a zero interval makes the timer fire
    // just once.
    pw_loop_update_timer(loop_, timer, &value, &interval, false);
}

// Runs from the constructor and from the retry timer. It starts with disconnect() because lost()
// leaves the dead core and its nodes in place for this call to clear away.
void Export::connect() {
    disconnect();
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_ == nullptr) {
        // Logged for the first failed attempt at startup only; after a loss retrying_ is already
        // set, and lost() has logged it.
        if (connections_ == 0 && !retrying_) {
            log_(std::string("no PipeWire daemon (") + std::strerror(errno) +
                 "); trying again every " + std::to_string(options_.retry.count()) + " ms");
        }
        retrying_ = true;
        // One shot: each failed attempt arms the next one.
        arm(retryTimer_, options_.retry, std::chrono::milliseconds(0));
        return;
    }
    retrying_ = false;
    ++connections_;
    pw_core_add_listener(core_, &coreListener_, &coreEvents_, this);
    log_("connected to PipeWire");
    std::string why;
    // The lookup walks nodes_ when it is called, so it also finds nodes published after this
    // point.
    links_ = LinkWatch::create(
        core_,
        [this](std::uint32_t nodeId) -> const FormatNode* {
            for (const auto& [uid, camera] : nodes_) {
                if (const FormatNode* node = camera->nodeOf(nodeId)) return node;
            }
            return nullptr;
        },
        log_, &why);
    if (!links_) log_("consumers whose link fails will not be told: " + why);
    // Publishes the cameras now instead of waiting for the next poll interval.
    poll();
}

void Export::withdrawAll() {
    // Counters live in the nodes, so they must be saved before clear() destroys them.
    for (auto& [uid, node] : nodes_) remember(*node);
    nodes_.clear();
}

// Nodes and link watch hold proxies of the core and must be gone before it is disconnected. Safe
// to call without a connection: connect() does so on its first run.
void Export::disconnect() {
    withdrawAll();
    links_.reset();
    if (core_ != nullptr) {
        spa_hook_remove(&coreListener_);
        pw_core_disconnect(core_);
        core_ = nullptr;
    }
}

void Export::lost(const std::string& why) {
    if (retrying_) return;  // the core may report its end more than once
    log_("lost PipeWire (" + why + "); withdrawing " + std::to_string(nodes_.size()) +
         " node(s) and trying again every " + std::to_string(options_.retry.count()) + " ms");
    // From here poll() does nothing, so no node is created on the dead core before connect()
    // replaces it.
    retrying_ = true;
    // Not from inside the core's own callback: the retry timer tears down and reconnects.
    arm(retryTimer_, std::chrono::milliseconds(0), std::chrono::milliseconds(0));
}

void Export::remember(const CameraNode& node) {
    // Keyed by node name, so a camera that is withdrawn and published again under the same name
    // goes on adding to the same totals.
    for (const auto& [name, counters] : node.counters()) add(finished_[name], counters);
}

// Compares the camera list with nodes_ in three steps: collect what should exist, withdraw what is
// gone or changed, then create what is left in `wanted`.
void Export::poll() {
    if (core_ == nullptr || retrying_) return;
    std::vector<DeviceInfo> devices;
    const cmio::OSStatus status = listDevices(&devices);
    if (status != cmio::kCMIOHardwareNoError) {
        // Logged once per run of failures; the next successful read sets the flag again.
        if (cameraListReadable_) {
            log_("cannot read the camera list: " + statusText(status) + "; withdrawing every node");
        }
        cameraListReadable_ = false;
        withdrawAll();
        return;
    }
    cameraListReadable_ = true;

    std::map<std::string, CameraSource> wanted;
    std::map<std::string, std::string> unpublished;
    for (const DeviceInfo& device : devices) {
        std::string why;
        if (auto source = cameraSource(device, &why)) {
            wanted.emplace(source->uid, std::move(*source));
        } else {
            unpublished.emplace(device.uid, "not publishing \"" + device.name + "\": " + why);
        }
    }
    // An unchanged camera leaves `wanted`, so its node keeps running untouched. A changed one is
    // withdrawn here but stays in `wanted`, so the loop below creates it anew in the same poll.
    for (auto it = nodes_.begin(); it != nodes_.end();) {
        const auto found = wanted.find(it->first);
        if (found != wanted.end() && found->second == it->second->source()) {
            wanted.erase(found);
            ++it;
            continue;
        }
        log_("withdrawing \"" + it->second->source().name +
             "\": " + (found == wanted.end() ? "the camera is gone" : "the camera changed"));
        remember(*it->second);
        it = nodes_.erase(it);
    }
    for (auto& [uid, source] : wanted) {
        std::string refusal;
        if (auto node = CameraNode::create(loop_, core_, source, log_, &refusal)) {
            nodes_.emplace(uid, std::move(node));
        } else {
            unpublished.emplace(uid, refusal);
        }
    }
    // A camera that cannot be published is tried again at every poll, its reason logged once.
    for (const auto& [uid, why] : unpublished) {
        const auto known = unpublished_.find(uid);
        if (known == unpublished_.end() || known->second != why) log_(why);
    }
    // Replaced as a whole, so a camera that was published or went away in between has its reason
    // logged again if it fails later.
    unpublished_ = std::move(unpublished);
}

nlohmann::json Export::stats() const {
    // Starts from a copy of the withdrawn nodes' totals and adds the live ones, leaving finished_
    // unchanged, so repeated calls count nothing twice.
    nlohmann::json nodes = finished_;
    for (const auto& [uid, node] : nodes_) {
        for (const auto& [name, counters] : node->counters()) add(nodes[name], counters);
    }
    return {{"connections", connections_}, {"nodes", nodes}};
}

}  // namespace hostos::tools::pipewire
