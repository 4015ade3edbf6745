// The platform programs' one command-line style, on the real binaries: --help prints the usage on
// stdout and does nothing else (the daemon starts no daemon), a wrong command line names the
// program and what is wrong on stderr, then the usage, with status 64.
#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport/Paths.h"
#include "testsupport/Process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::binPath;
using testsupport::Process;

struct Program {
    const char* name;
    std::vector<std::string> wrong;  // a command line it refuses
    std::vector<std::string> help;   // asks for the usage
};

const Program kPrograms[] = {
    {"hostosd", {"--foreground"}, {"--help"}},
    {"hostos-cameras", {"--json", "extra"}, {"-h"}},
    {"hostos-read", {"--frames", "0"}, {"--help"}},
    {"hostos-approve", {}, {"--help"}},
    {"hostos-sign", {"sign", "--adhoc", "file"}, {"sign", "--help"}},
    {"hostos-pipewire", {"--poll-ms", "x"}, {"--help"}},
    {"hostos-plist", {"write", "list.plist", "--bool", "key", "maybe"}, {"--help"}},
};

class CommandLine : public ::testing::TestWithParam<Program> {
  protected:
    // A runtime folder in which a daemon would leave its socket.
    std::filesystem::path runtime_ =
        std::filesystem::temp_directory_path() /
        ("cli-" + std::to_string(::getpid()) + "-" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    void SetUp() override { std::filesystem::create_directories(runtime_); }
    void TearDown() override { std::filesystem::remove_all(runtime_); }

    Process run(const std::vector<std::string>& args) {
        return Process(binPath(GetParam().name), args, {{"HOSTOS_RUNTIME_DIR", runtime_}});
    }
};

TEST_P(CommandLine, HelpPrintsUsageAndDoesNothingElse) {
    Process p = run(GetParam().help);
    const auto status = p.waitFor(10s);
    ASSERT_TRUE(status) << GetParam().name << " did not end";
    EXPECT_TRUE(status->exitedWith(0));
    EXPECT_NE(p.stdoutText().find(std::string("Usage: ") + GetParam().name), std::string::npos)
        << p.stdoutText();
    EXPECT_EQ(p.stderrText(), "");
    EXPECT_TRUE(std::filesystem::is_empty(runtime_));
}

TEST_P(CommandLine, WrongCommandLineSaysWhatIsWrongAndGivesStatus64) {
    Process p = run(GetParam().wrong);
    const auto status = p.waitFor(10s);
    ASSERT_TRUE(status) << GetParam().name << " did not end";
    EXPECT_TRUE(status->exitedWith(64));
    const std::string err = p.stderrText();
    EXPECT_EQ(err.rfind(std::string(GetParam().name) + ": ", 0), 0u) << err;
    EXPECT_NE(err.find("Usage: "), std::string::npos) << err;
    EXPECT_EQ(p.stdoutText(), "");
    EXPECT_TRUE(std::filesystem::is_empty(runtime_));
}

INSTANTIATE_TEST_SUITE_P(PlatformPrograms, CommandLine, ::testing::ValuesIn(kPrograms),
                         [](const auto& p) {
                             std::string name = p.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
