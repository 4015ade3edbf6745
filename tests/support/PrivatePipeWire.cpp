// A private PipeWire daemon and session manager for one test, and gst-launch-1.0 helpers.
#include "testsupport/PrivatePipeWire.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace {

// Runs a private PipeWire session as child processes in a temporary directory, with a message bus,
// a permission store and the camera portal added when the desktop option is set. Starting goes one
// process at a time, each waiting until the one before it answers a query, and stopping goes in
// the reverse order. Their output is gathered in a log that start-up failures quote. The processes
// and the query tools share a base environment that names the directory, which is how they find
// one another. The GStreamer helpers run in whatever environment the caller passes.
constexpr auto kReadyBound = std::chrono::seconds(10);
const std::string kConfigDir = std::string(ORVANE_SOURCE_DIR) + "/scripts/pipewire";
const std::string kLibexec = "/usr/libexec";

std::string requireProgram(std::string_view name) {
    std::string path = programPath(name);
    if (path.empty()) {
        throw std::runtime_error(std::string(name) +
                                 " not found (install it with scripts/deps.sh)");
    }
    return path;
}

// Runs pw-cli with the arguments against the session; its standard output, or none when it failed
// or hung.
std::optional<std::string> pwCli(const Env& env, std::vector<std::string> args) {
    // Looked up once per program, so a later change of PATH is not seen. When the lookup throws,
    // the variable stays unset and the next call looks again.
    static const std::string path = requireProgram("pw-cli");
    Process p(path, std::move(args), env);
    auto status = p.waitFor(std::chrono::seconds(2));
    // An empty status means that the tool still ran after 2 s. The callers that poll take this as
    // not ready yet and ask again.
    if (!status || !status->exitedWith(0)) return std::nullopt;
    return p.stdoutText();
}

// Helpers in the libexec folder are normally not on PATH, so programPath would not find them.
std::string requireLibexec(const std::string& name, const std::string& package) {
    std::string path = kLibexec + "/" + name;
    if (::access(path.c_str(), X_OK) != 0) {
        throw std::runtime_error(path + " not found (install " + package +
                                 " with scripts/deps.sh)");
    }
    return path;
}

// Runs dbus-send on the session's bus; yes when it succeeded, with its output.
std::optional<std::string> dbusSend(const Env& env, std::vector<std::string> args) {
    static const std::string path = requireProgram("dbus-send");
    // The options go before the caller's arguments. With --print-reply dbus-send waits for the
    // answer, so its exit status tells whether the call itself succeeded.
    args.insert(args.begin(), {"--session", "--print-reply"});
    Process p(path, std::move(args), env);
    auto status = p.waitFor(std::chrono::seconds(5));
    if (!status) {
        p.kill(SIGKILL);
        p.waitFor(std::chrono::seconds(5));
        return std::nullopt;
    }
    if (!status->exitedWith(0)) return std::nullopt;
    return p.stdoutText();
}

// The serial stays text because it is only compared with text that pw-metadata prints.
struct NodeIdentity {
    unsigned id = 0;
    std::string serial;
};

// The id and object.serial of the node whose node.name is `name`, as `pw-cli ls Node` lists them.
std::optional<NodeIdentity> nodeIdentity(const Env& env, std::string_view name) {
    const auto out = pwCli(env, {"ls", "Node"});
    if (!out) return std::nullopt;
    std::istringstream lines(*out);
    NodeIdentity node;
    bool named = false;
    // Takes what lies between the first and the last quote: node.name = "cam" gives cam. Without a
    // quote both searches return npos, and with a single quote both return its place, so either
    // way the result is empty.
    const auto value = [](const std::string& line) {
        const auto open = line.find('"'), close = line.rfind('"');
        return open < close ? line.substr(open + 1, close - open - 1) : std::string();
    };
    for (std::string line; std::getline(lines, line);) {
        const auto text = line.find_first_not_of(" \t");
        if (text == std::string::npos) continue;
        if (line.compare(text, 3, "id ") == 0) {
            // The properties of a node may come in any order, so a node is judged only when the
            // next id line shows that it is complete.
            if (named && !node.serial.empty()) return node;
            // stoul stops at the first character that is not a digit: "id 34, type" gives 34.
            node = NodeIdentity{unsigned(std::stoul(line.substr(text + 3))), {}};
            named = false;
        } else if (line.compare(text, 16, "object.serial = ") == 0) {
            node.serial = value(line);
        } else if (line.compare(text, 12, "node.name = ") == 0) {
            named = value(line) == name;
        }
    }
    // No id line follows the last node, so it is judged here.
    if (named && !node.serial.empty()) return node;
    return std::nullopt;
}

// The output is read after the process has ended and before it is released, so its last messages
// reach the log too. A process that was never started is skipped.
void stopProcess(std::unique_ptr<Process>& p, std::string& pastLog, std::string_view label) {
    if (!p) return;
    p->kill(SIGTERM);
    if (!p->waitFor(std::chrono::seconds(5))) {
        p->kill(SIGKILL);
        p->waitFor(std::chrono::seconds(5));
    }
    pastLog += std::string(label) + ": " + p->stderrText() + p->stdoutText();
    p.reset();
}

}  // namespace

std::string programPath(std::string_view name) {
    std::vector<std::string> dirs;
    if (const char* path = ::getenv("PATH")) {
        std::string_view rest(path);
        while (!rest.empty()) {
            auto colon = rest.find(':');
            dirs.emplace_back(rest.substr(0, colon));
            // Without a further colon the rest becomes empty and ends the loop. "/a::/b" yields
            // "/a", an empty entry and "/b".
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    // Added behind the entries of PATH, so PATH decides when a program exists in both; they also
    // serve when PATH is not set at all.
    dirs.emplace_back("/usr/bin");
    dirs.emplace_back("/usr/sbin");
    for (const auto& d : dirs) {
        // A shell takes an empty PATH entry as the current directory; here it is passed over.
        if (d.empty()) continue;
        std::string candidate = d + "/" + std::string(name);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

PrivatePipeWire::PrivatePipeWire(PrivatePipeWireOptions options) : options_(options) {
    char tmpl[] = "/tmp/orvane-pipewire-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    for (const char* sub : {"run", "state", "cache", "config", "data"}) {
        std::string path = dir_ + "/" + sub;
        // Mode 0700 because one of these serves as XDG_RUNTIME_DIR, which must belong to the user
        // alone.
        if (::mkdir(path.c_str(), 0700) != 0) {
            std::filesystem::remove_all(dir_);
            throw std::runtime_error("cannot create " + path);
        }
    }
    // The destructor does not run for an object whose constructor throws, so the directory has to
    // be removed here before the exception goes on.
    try {
        start();
    } catch (...) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        throw;
    }
}

PrivatePipeWire::~PrivatePipeWire() {
    // The processes go first, since they could still write into the directory while it is being
    // removed.
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

Env PrivatePipeWire::env() const {
    Env e{{"XDG_RUNTIME_DIR", dir_ + "/run"},    {"PIPEWIRE_RUNTIME_DIR", dir_ + "/run"},
          {"XDG_STATE_HOME", dir_ + "/state"},   {"XDG_CACHE_HOME", dir_ + "/cache"},
          {"XDG_CONFIG_HOME", dir_ + "/config"}, {"PIPEWIRE_REMOTE", "pipewire-0"}};
    // Only the desktop session starts a bus at this address; without one, clients would be sent to
    // a socket that nobody serves.
    if (options_.desktop) {
        e.emplace_back("XDG_DATA_HOME", dir_ + "/data");
        e.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_ + "/run/bus");
    }
    return e;
}

// While the bus does not answer yet, dbusSend gives nothing and this returns false, so it can be
// polled from the moment the bus is started.
bool PrivatePipeWire::busHas(std::string_view name) const {
    auto out = dbusSend(env(), {"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.NameHasOwner",
                                "string:" + std::string(name)});
    return out && out->find("boolean true") != std::string::npos;
}

void PrivatePipeWire::start() {
    if (running()) return;
    // Part of the session may have died, for example the session manager while pipewire still
    // runs. What is left is stopped first, so that the new processes do not meet the old ones; the
    // directory and its contents stay.
    stop();
    // One deadline covers the whole start-up: if the bus takes 4 s, the other processes have 6 s
    // left between them.
    auto deadline = std::chrono::steady_clock::now() + kReadyBound;
    auto fail = [&](const std::string& what) {
        // Stopping comes first because it moves the output of the processes into pastLog_, which
        // the message then quotes.
        stop();
        throw std::runtime_error("private PipeWire session in " + dir_ + ": " + what + "\n" +
                                 pastLog_);
    };
    auto waitReady = [&](Process& daemon, const std::string& name, auto ready) {
        while (!ready()) {
            // fail throws, so neither of these checks returns to the loop.
            if (!daemon.running()) fail(name + " exited while starting");
            if (std::chrono::steady_clock::now() >= deadline) fail(name + " not ready within 10 s");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    };
    Env daemonEnv = env();
    const std::string suffix = options_.desktop ? "-desktop.conf" : ".conf";

    if (options_.desktop) {
        // A restart uses the same directory, where the socket of the earlier bus may still lie.
        // Removing a file that does not exist is no error.
        std::filesystem::remove(dir_ + "/run/bus");
        bus_ = std::make_unique<Process>(
            requireProgram("dbus-daemon"),
            std::vector<std::string>{"--nofork", "--config-file=" + kConfigDir + "/dbus-session.conf",
                                     "--address=unix:path=" + dir_ + "/run/bus"},
            daemonEnv);
        waitReady(*bus_, "dbus-daemon", [&] { return busHas("org.freedesktop.DBus"); });
        // Started before the portal, so that the camera permission is already stored when the
        // portal comes up.
        permissionStore_ = std::make_unique<Process>(
            requireLibexec("xdg-permission-store", "xdg-desktop-portal"),
            std::vector<std::string>{"--replace"}, daemonEnv);
        waitReady(*permissionStore_, "xdg-permission-store",
                  [&] { return busHas("org.freedesktop.impl.portal.PermissionStore"); });
        // What a desktop's camera dialog stores when the user allows the camera for the
        // applications outside a sandbox (the portal knows them all by the application id "").
        if (!dbusSend(env(), {"--dest=org.freedesktop.impl.portal.PermissionStore",
                              "/org/freedesktop/impl/portal/PermissionStore",
                              "org.freedesktop.impl.portal.PermissionStore.SetPermission",
                              "string:devices", "boolean:true", "string:camera", "string:",
                              "array:string:yes"})) {
            fail("could not store the camera permission");
        }
    }

    pipewire_ = std::make_unique<Process>(
        requireProgram("pipewire"),
        std::vector<std::string>{"-c", kConfigDir + "/pipewire" + suffix}, daemonEnv);
    waitReady(*pipewire_, "pipewire", [&] {
        // Object 0 is the core of the daemon, so a description of it shows that clients are being
        // served.
        auto out = pwCli(env(), {"info", "0"});
        return out && out->find("PipeWire:Interface:Core") != std::string::npos;
    });

    // The session manager finds the session's own scripts under XDG_CONFIG_HOME.
    std::error_code copyError;
    std::filesystem::create_directories(dir_ + "/config/wireplumber/scripts", copyError);
    // Overwriting lets a second start() in the same directory succeed. If the folder above could
    // not be made, this copy fails as well, so one check of copyError after both is enough.
    std::filesystem::copy(kConfigDir + "/wireplumber/scripts", dir_ + "/config/wireplumber/scripts",
                          std::filesystem::copy_options::overwrite_existing |
                              std::filesystem::copy_options::recursive,
                          copyError);
    if (copyError) fail("cannot copy the session manager's scripts: " + copyError.message());
    // A copy, so that the extra variable reaches the session manager alone.
    Env managerEnv = daemonEnv;
    managerEnv.emplace_back("WIREPLUMBER_CONFIG_DIR", kConfigDir + "/wireplumber");
    wireplumber_ = std::make_unique<Process>(
        requireProgram("wireplumber"), std::vector<std::string>{"-c", "wireplumber" + suffix},
        managerEnv);
    // waitForNode looks for its marks in the metadata named default, so the session does not count
    // as ready before that object exists.
    waitReady(*wireplumber_, "wireplumber", [&] {
        auto out = pwCli(env(), {"ls", "Metadata"});
        return out && out->find("metadata.name = \"default\"") != std::string::npos;
    });

    if (options_.desktop) {
        if (::access("/usr/share/xdg-desktop-portal/portals/gtk.portal", R_OK) != 0) {
            fail("the portal has no Access backend (install xdg-desktop-portal-gtk with "
                 "scripts/deps.sh): it would offer no camera");
        }
        portal_ = std::make_unique<Process>(requireLibexec("xdg-desktop-portal", "xdg-desktop-portal"),
                                            std::vector<std::string>{"--replace"}, daemonEnv);
        waitReady(*portal_, "xdg-desktop-portal",
                  [&] { return busHas("org.freedesktop.portal.Desktop"); });
    }
}

// The reverse of the starting order: the portal and the session manager go before the daemon they
// use, and the bus goes last. It also works on a half-started session, where some of the pointers
// are still null.
void PrivatePipeWire::stop() {
    stopProcess(portal_, pastLog_, "xdg-desktop-portal");
    stopProcess(wireplumber_, pastLog_, "wireplumber");
    stopProcess(pipewire_, pastLog_, "pipewire");
    stopProcess(permissionStore_, pastLog_, "xdg-permission-store");
    stopProcess(bus_, pastLog_, "dbus-daemon");
}

bool PrivatePipeWire::running() {
    const auto up = [](const std::unique_ptr<Process>& p) { return p && p->running(); };
    if (!up(pipewire_) || !up(wireplumber_)) return false;
    // The three desktop processes count only when the option asked for them; otherwise their
    // pointers are null and would make a plain session look stopped.
    return !options_.desktop || (up(bus_) && up(permissionStore_) && up(portal_));
}

bool PrivatePipeWire::waitForNode(std::string_view name, std::chrono::milliseconds bound) const {
    // Resolved before the polling begins, so a missing tool throws at once instead of using up the
    // bound.
    static const std::string metadataTool = requireProgram("pw-metadata");
    return waitUntil(
        [&] {
            // Asked anew at each attempt, since the node may appear late or come back with another
            // id and serial.
            const auto node = nodeIdentity(env(), name);
            if (!node) return false;
            // What announce-linkable.lua stores once the policy knows the node: its serial, so
            // that a mark left by an earlier node with the same id does not count.
            Process p(metadataTool, {"-n", "default"}, env());
            const auto status = p.waitFor(std::chrono::seconds(2));
            if (!status || !status->exitedWith(0)) return false;
            // For id 34 and serial 57 the text must hold id:34, the key and '57'. The closing
            // quote keeps serial 57 from matching 571, and the space before key does the same for
            // the id.
            return p.stdoutText().find("update: id:" + std::to_string(node->id) +
                                       " key:'session.linkable' value:'" + node->serial + "'") !=
                   std::string::npos;
        },
        bound);
}

// Output of processes already stopped comes first, then that of the present ones in starting
// order. Nothing is cleared, so a later call repeats the earlier text.
std::string PrivatePipeWire::log() const {
    std::string all = pastLog_;
    const auto add = [&](const std::unique_ptr<Process>& p, const char* label) {
        if (p) all += std::string(label) + ": " + p->stderrText() + p->stdoutText();
    };
    add(bus_, "dbus-daemon");
    add(permissionStore_, "xdg-permission-store");
    add(pipewire_, "pipewire");
    add(wireplumber_, "wireplumber");
    add(portal_, "xdg-desktop-portal");
    return all;
}

std::unique_ptr<Process> gstLaunch(const std::vector<std::string>& pipeline, const Env& env) {
    // With -q gst-launch leaves out its progress messages, so the output holds mainly errors and
    // warnings.
    std::vector<std::string> args{"-q"};
    args.insert(args.end(), pipeline.begin(), pipeline.end());
    return std::make_unique<Process>(requireProgram("gst-launch-1.0"), std::move(args), env);
}

// The format filter behind videoconvert makes the file plain BGRA frames of 4 bytes per pixel: a
// frame of 640 by 480 takes 1228800 bytes. The pipeline ends by itself after the given number of
// frames; if fewer arrive, it runs until the bound.
GstRun captureFrames(const Env& env, std::string_view target, int frames, const std::string& file,
                     std::chrono::milliseconds bound) {
    auto p = gstLaunch({"pipewiresrc", "target-object=" + std::string(target),
                        "num-buffers=" + std::to_string(frames), "!", "videoconvert", "!",
                        "video/x-raw,format=BGRA", "!", "filesink", "location=" + file},
                       env);
    GstRun run;
    run.status = p->waitFor(bound);
    // The status stays empty after the kill, so the caller can tell a run that timed out from one
    // that ended with an error. The second wait lets the process end before its output is read.
    if (!run.status) {
        p->kill(SIGKILL);
        p->waitFor(std::chrono::seconds(5));
    }
    run.output = p->stdoutText() + p->stderrText();
    return run;
}

}  // namespace testsupport
