// extmanager's request delegate: each outcome of a request becomes its line and exit status; the
// error reaches the line unchanged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "manager/Manager.h"

namespace {

using nlohmann::json;

// The path is fixed in SetUp, before a death test forks, so the child writes the file that the
// parent then reads. The process id in the name keeps concurrent runs apart.
class ManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = ::testing::TempDir() + "manager-" + std::to_string(::getpid()) + ".out";
    }
    void TearDown() override { std::remove(path_.c_str()); }

    // Runs the call with standard output going to the file (in the death test's child too).
    void intoFile(const std::function<void()>& call) const {
        // Mode "w" empties the file, so in a loop each case sees its own output only. An abort
        // ends the child by a signal, which no expected exit code matches.
        if (std::freopen(path_.c_str(), "w", stdout) == nullptr) std::abort();
        call();
    }
    std::string written() const {
        std::ifstream in(path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string path_;
    orvane::Manager manager_;
    std::shared_ptr<sysext::Request> request_ =
        sysext::Request::activationRequestForExtension("com.example.ext", dispatch::Queue());
};

TEST_F(ManagerTest, FinishedRequestWritesItsStateAndExitsZero) {
    // Only 0 counts as completed; 7 and -1 show that values other than 1 also give
    // reboot-required.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "completed"}, {1, "reboot-required"}, {7, "reboot-required"}, {-1, "reboot-required"}};
    for (const auto& [result, state] : cases) {
        EXPECT_EXIT(intoFile([&] {
                        manager_.didFinishWithResult(*request_,
                                                     static_cast<sysext::RequestResult>(result));
                    }),
                    ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(written(), json({{"state", state}}).dump() + "\n") << result;
    }
}

TEST_F(ManagerTest, FailedRequestPassesTheErrorOnUnchangedAndExitsOne) {
    // -9000000000 does not fit in 32 bits, so a narrowed code would show. The quotes, newline and
    // backslash need JSON escaping, and code 0 with an empty domain must still be reported as a
    // failure.
    const ns::Error cases[] = {
        {8, "OSSystemExtensionErrorDomain"},
        {-9000000000, "a \"quoted\"\ndomain\\"},
        {0, ""},
    };
    for (const auto& error : cases) {
        EXPECT_EXIT(intoFile([&] { manager_.didFailWithError(*request_, error); }),
                    ::testing::ExitedWithCode(1), "");
        const std::string text = written();
        // Needed before the next check: for empty text, find returns npos and size() - 1 wraps to
        // the same value, so that comparison would pass.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
        EXPECT_EQ(json::parse(text),
                  json({{"state", "failed"}, {"code", error.code}, {"domain", error.domain}}));
    }
}

TEST_F(ManagerTest, EachApprovalRequestWritesOneLineAndKeepsWaiting) {
    EXPECT_EXIT(intoFile([&] {
                    manager_.requestNeedsUserApproval(*request_);
                    manager_.requestNeedsUserApproval(*request_);
                    // Status 3 is reached only if both calls return; the other callbacks are
                    // expected to exit with 0 or 1.
                    std::exit(3);  // still running after both
                }),
                ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(written(), "{\"state\":\"approval-required\"}\n{\"state\":\"approval-required\"}\n");
}

}  // namespace
