// hostos-sign as a real program: identities, signing with a property list, verify and trust.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "SigningWorld.h"
#include "testsupport/Process.h"

namespace {

using namespace std::chrono_literals;

// Runs the signing tool as a child process and judges it by its exit status and standard output.
// The first test follows one file through its whole life: a root and a team are made, the file is
// signed, verified before and after the root is trusted, then damaged. Each step needs the files
// left by the earlier ones, so their order matters. The second test feeds in command lines that
// must be refused. The anchors folder reaches each child through its environment, which leaves
// that of the test itself alone.
struct ToolRun {
    int status;
    std::string out;
};

// Gives -1 when the tool runs past 30 seconds or is killed by a signal, so neither can pass for
// one of the exit codes the tests expect.
ToolRun signTool(std::vector<std::string> args, const std::string& anchors) {
    testsupport::Process tool(HOSTOS_SIGN, std::move(args), {{"HOSTOS_TRUST_ANCHORS", anchors}});
    const auto status = tool.waitFor(30s);
    return {status && !status->signaled ? status->code : -1, tool.stdoutText()};
}

TEST(SignTool, MakesIdentitiesSignsAndVerifies) {
    signingtest::TempDir dir;
    const std::string anchors = dir / "anchors";
    ASSERT_EQ(
        signTool({"create-root", "--out", dir / "root", "--name", "Tool Root"}, anchors).status, 0);
    const ToolRun team =
        signTool({"create-team", "--root", dir / "root", "--out", dir / "team"}, anchors);
    ASSERT_EQ(team.status, 0);
    std::smatch match;
    // The identifier is chosen by the tool, so it is read from the output and used to check the
    // later verify output.
    ASSERT_TRUE(std::regex_search(team.out, match, std::regex("team: ([A-Z0-9]{10})\n")))
        << team.out;
    const std::string teamID = match[1];

    std::ofstream(dir / "ent.plist")
        << "<plist><dict><key>com.example.flag</key><true/></dict></plist>";
    const std::string tool = dir / "tool";
    signingtest::copyFile(SEC_TEST_GUEST, tool);
    ASSERT_EQ(signTool({"sign", "--identity", dir / "team", "--identifier", "org.example.tool",
                        "--entitlements", dir / "ent.plist", "--hardened", tool},
                       anchors)
                  .status,
              0);

    // Not trusted yet, then trusted (twice: the second changes nothing).
    ToolRun verify = signTool({"verify", tool}, anchors);
    EXPECT_EQ(verify.status, 1);
    EXPECT_NE(verify.out.find("valid: no"), std::string::npos) << verify.out;
    ASSERT_EQ(signTool({"trust", dir / "root"}, anchors).status, 0);
    ASSERT_EQ(signTool({"trust", dir / "root"}, anchors).status, 0);
    // The second trust of the same root must not leave another copy in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(anchors), {}), 1);

    verify = signTool({"verify", tool}, anchors);
    EXPECT_EQ(verify.status, 0) << verify.out;
    EXPECT_NE(verify.out.find("identifier: org.example.tool\n"), std::string::npos) << verify.out;
    EXPECT_NE(verify.out.find("team: " + teamID + "\n"), std::string::npos) << verify.out;
    EXPECT_NE(verify.out.find("runtime"), std::string::npos) << verify.out;
    EXPECT_NE(
        verify.out.find(R"("com.apple.application-identifier":")" + teamID + ".org.example.tool\""),
        std::string::npos)
        << verify.out;
    EXPECT_NE(verify.out.find(R"("com.example.flag":true)"), std::string::npos) << verify.out;
    EXPECT_NE(verify.out.find("valid: yes\n"), std::string::npos) << verify.out;

    // The signature covers the file from its first byte on. The damaged program could no longer
    // start, but verify only has to read it.
    signingtest::changeByte(tool, 0);
    EXPECT_EQ(signTool({"verify", tool}, anchors).status, 1);
}

TEST(SignTool, WrongCommandLinesAreUsageErrors) {
    signingtest::TempDir dir;
    // 64 is EX_USAGE from sysexits.h, kept apart from the 1 that a failed verify returns.
    const std::vector<std::vector<std::string>> lines = {
        {},
        {"frobnicate"},
        {"sign", "--adhoc", "file"},                                       // no identifier
        {"sign", "--adhoc", "--identity", "d", "--identifier", "i", "f"},  // both kinds
        {"sign", "--adhoc", "--identifier", "i"},                          // no file
        {"verify"},
        {"create-root", "--out", dir / "r"},
        {"create-team", "--root", dir / "r", "--out", dir / "t", "--colour", "red"},
    };
    for (const auto& line : lines) {
        EXPECT_EQ(signTool(line, dir / "anchors").status, 64) << testing::PrintToString(line);
    }
    // The create-root line named this folder but lacked a name for the root. A refused command
    // must not have created anything by then.
    EXPECT_FALSE(std::filesystem::exists(dir / "r"));
}

}  // namespace
