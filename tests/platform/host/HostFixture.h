// Shared by the camera host tests: a private daemon per test, the platform's test extension and
// test clients as real processes, and small readers of the camera hardware interface for the test
// process itself (which acts as one more client).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostos/cmio.h"
#include "hostos/dispatch.h"
#include "hostos/media.h"
#include "testsupport/Paths.h"
#include "testsupport/PrivateDaemon.h"
#include "testsupport/Process.h"

namespace hosttest {

using namespace std::chrono_literals;
using testsupport::Process;

inline constexpr const char* kUid = "hostos.test.camera";

cmio::ObjectPropertyAddress address(
    cmio::PropertySelector selector,
    cmio::PropertyScope scope = cmio::kCMIOObjectPropertyScopeGlobal);
// An object-list property (size, then data), with the status of whichever call failed.
std::vector<cmio::ObjectID> objects(cmio::ObjectID object, cmio::PropertySelector selector,
                                    cmio::PropertyScope scope, cmio::OSStatus* status);
cmio::OSStatus readString(cmio::ObjectID object, cmio::PropertySelector selector, std::string* out);
cmio::OSStatus readU32(cmio::ObjectID object, cmio::PropertySelector selector, std::uint32_t* out);

struct Camera {
    cmio::ObjectID device = 0, source = 0, sink = 0;
};
// The first device with this unique identifier and its first input and output streams.
Camera findCamera(const std::string& uid = kUid);

// Counts queue-altered callbacks and the thread they ran on.
struct CallbackProbe {
    dispatch::Semaphore signalled = dispatch::semaphoreCreate(0);
    std::atomic<int> calls{0};
    std::atomic<bool> onTestThread{false};
    std::thread::id testThread = std::this_thread::get_id();
    static void proc(cmio::ObjectID, void*, void* refCon);
    // True when a callback came within the bound.
    bool wait(std::chrono::milliseconds bound = 5000ms);
};

class HostTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Further settings for this test's daemon.
    virtual testsupport::Env daemonSettings() const { return {}; }

    // Starts hostos-test-extension with these switches and waits for its "ready".
    Process& startExtension(std::vector<std::string> args = {});
    // Starts hostos-test-client against the daemon.
    std::unique_ptr<Process> startClient(std::vector<std::string> args);
    // Waits for a line of the extension's output.
    bool extensionSays(const std::string& line, std::chrono::milliseconds bound = 5000ms);

    std::unique_ptr<testsupport::PrivateDaemon> daemon_;
    std::unique_ptr<Process> extension_;
};

}  // namespace hosttest
