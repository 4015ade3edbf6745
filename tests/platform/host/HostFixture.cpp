// Shared by the camera host tests: private daemon, test extension, in-process property readers.
#include "HostFixture.h"

#include <cstring>

#include "hostos/cf.h"

namespace hosttest {

// Gives the camera tests their environment and their view as a client. SetUp() starts a private
// daemon and points this process at it; startExtension() then runs the extension with that
// daemon's environment, and the readers ask for properties from the test process. Helpers that
// start processes need the daemon SetUp() made, and TearDown() takes things down in the opposite
// order.
cmio::ObjectPropertyAddress address(cmio::PropertySelector selector, cmio::PropertyScope scope) {
    return {selector, scope, cmio::kCMIOObjectPropertyElementMain};
}

std::vector<cmio::ObjectID> objects(cmio::ObjectID object, cmio::PropertySelector selector,
                                    cmio::PropertyScope scope, cmio::OSStatus* status) {
    auto a = address(selector, scope);
    std::uint32_t size = 0;
    *status = cmio::objectGetPropertyDataSize(object, &a, 0, nullptr, &size);
    // The size comes back in bytes: 8 bytes make room for two 4-byte identifiers.
    std::vector<cmio::ObjectID> ids(size / sizeof(cmio::ObjectID));
    // An empty list ends here with status 0, without a data call for nothing.
    if (*status != 0 || ids.empty()) return ids;
    std::uint32_t used = 0;
    *status = cmio::objectGetPropertyData(object, &a, 0, nullptr, size, &used, ids.data());
    return ids;
}

cmio::OSStatus readString(cmio::ObjectID object, cmio::PropertySelector selector,
                          std::string* out) {
    auto a = address(selector);
    cf::StringRef raw = nullptr;
    std::uint32_t used = 0;
    cmio::OSStatus s = cmio::objectGetPropertyData(object, &a, 0, nullptr, sizeof raw, &used, &raw);
    // The wrapper takes over the reference that the read handed out, so it is released on return.
    // The caller's string is written only on success.
    cf::String adopted = cf::String::adopt(raw);
    if (s == 0) *out = adopted.str();
    return s;
}

cmio::OSStatus readU32(cmio::ObjectID object, cmio::PropertySelector selector, std::uint32_t* out) {
    auto a = address(selector);
    std::uint32_t used = 0;
    return cmio::objectGetPropertyData(object, &a, 0, nullptr, sizeof *out, &used, out);
}

Camera findCamera(const std::string& uid) {
    cmio::OSStatus s;
    for (cmio::ObjectID d : objects(cmio::kObjectSystemObject, cmio::kCMIOHardwarePropertyDevices,
                                    cmio::kCMIOObjectPropertyScopeGlobal, &s)) {
        std::string id;
        // A device whose uid cannot be read is passed over, not treated as the end of the search;
        // it may be listed before the wanted one.
        if (readString(d, cmio::kCMIODevicePropertyDeviceUID, &id) != 0 || id != uid) continue;
        Camera c{d, 0, 0};
        auto in =
            objects(d, cmio::kCMIODevicePropertyStreams, cmio::kCMIODevicePropertyScopeInput, &s);
        if (!in.empty()) c.source = in.front();
        auto out =
            objects(d, cmio::kCMIODevicePropertyStreams, cmio::kCMIODevicePropertyScopeOutput, &s);
        // Takes the last output stream, because the extension can list one with an unreadable
        // direction ahead of the real sink.
        if (!out.empty()) c.sink = out.back();
        return c;
    }
    // No match gives zeros throughout, which callers test for.
    return {};
}

void CallbackProbe::proc(cmio::ObjectID, void*, void* refCon) {
    auto* probe = static_cast<CallbackProbe*>(refCon);
    // Stored before the count goes up, so a test that sees the call counted also sees which thread
    // it ran on.
    if (std::this_thread::get_id() == probe->testThread) probe->onTestThread = true;
    probe->calls.fetch_add(1);
    // Its own reference for the call: once the count is up, the waiter may return and the probe
    // go while signal() still wakes it.
    const dispatch::Semaphore signalled = probe->signalled;
    dispatch::semaphoreSignal(signalled);
}

bool CallbackProbe::wait(std::chrono::milliseconds bound) {
    // Milliseconds become nanoseconds: 5000 ms is 5,000,000,000. The semaphore counts, so a
    // callback that came before the wait still satisfies it, and each signal satisfies one wait.
    return dispatch::semaphoreWait(
               signalled, dispatch::time(dispatch::TIME_NOW, bound.count() * 1'000'000)) == 0;
}

void HostTest::SetUp() {
    // daemonSettings() is virtual, so this belongs in SetUp() and not in a constructor, where a
    // derived fixture's override would not be called.
    daemon_ = std::make_unique<testsupport::PrivateDaemon>(daemonSettings());
    daemon_->useInThisProcess();
}

void HostTest::TearDown() {
    // The extension goes first, while its daemon still runs. The daemon's state and log are read
    // before the reset destroys them.
    extension_.reset();
    if (daemon_) {
        EXPECT_TRUE(daemon_->alive()) << "the daemon died:\n" << daemon_->log();
    }
    daemon_.reset();
}

Process& HostTest::startExtension(std::vector<std::string> args) {
    extension_ = std::make_unique<Process>(testsupport::binPath("hostos-test-extension"),
                                           std::move(args), daemon_->env());
    // EXPECT, because ASSERT cannot be used in a function that returns a value. The returned
    // reference lasts until the next startExtension() or TearDown().
    EXPECT_TRUE(extension_->waitForStdoutLine("ready", 10s)) << extension_->stderrText();
    return *extension_;
}

std::unique_ptr<Process> HostTest::startClient(std::vector<std::string> args) {
    // The caller owns the client and does its own waiting; nothing here waits for output.
    return std::make_unique<Process>(testsupport::binPath("hostos-test-client"), std::move(args),
                                     daemon_->env());
}

bool HostTest::extensionSays(const std::string& line, std::chrono::milliseconds bound) {
    // Needs an earlier startExtension() in the same test.
    return extension_->waitForStdoutLine(line, bound);
}

}  // namespace hosttest
