// The programs users run carry no test hook: the camera host's faults and test-only message live
// in hostosd-test and the library only tests link. Read from the built programs' symbols, with the
// test builds as the proof that the symbols would show.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testsupport/Paths.h"
#include "testsupport/Process.h"

namespace {

using namespace std::chrono_literals;

// Names only the test hooks define.
const char* const kHookSymbols[] = {"CameraTestHooks", "hostos::testing::failOn",
                                    "hostos::testing::signalQueueAltered", "faultsFor"};

std::string symbols(const std::string& program) {
    testsupport::Process nm("/usr/bin/nm", {"-C", testsupport::binPath(program)});
    const auto ended = nm.waitFor(60s);
    EXPECT_TRUE(ended && ended->exitedWith(0)) << "nm " << program;
    return nm.stdoutText();
}

std::vector<std::string> hooksIn(const std::string& program) {
    const std::string text = symbols(program);
    std::vector<std::string> found;
    for (const char* hook : kHookSymbols) {
        if (text.find(hook) != std::string::npos) found.emplace_back(hook);
    }
    return found;
}

TEST(ShippedPrograms, CarryNoTestHooks) {
    for (const char* program :
         {"hostosd", "feedbridge", "vcamext", "extmanager", "hostos-approve", "hostos-cameras",
          "hostos-pipewire", "hostos-plist", "hostos-read", "hostos-sign"}) {
        EXPECT_EQ(hooksIn(program), std::vector<std::string>{}) << program;
    }
    EXPECT_FALSE(hooksIn("hostosd-test").empty()) << "the test daemon's hooks do not show";
    EXPECT_FALSE(hooksIn("hostos-test-extension").empty()) << "the test extension's do not show";
}

}  // namespace
