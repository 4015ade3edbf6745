// The hardened runtime: a program whose signature carries the flag cannot be traced or written by
// other processes of its user from its start on, and a traced process's code counts for nothing.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <ostream>

#include "SigningWorld.h"
#include "hostos/sec.h"
#include "hostos_internal/signature.h"
#include "testsupport/Paths.h"
#include "testsupport/Process.h"
#include "testsupport/Tracing.h"

namespace {

using namespace std::chrono_literals;
using signingtest::SigningWorld;

constexpr std::string_view kIdentifier = "org.example.guest";

struct RuntimeCase {
    const char* name;
    std::function<void(const std::string& path)> sign;  // given a fresh copy of the guest
    bool traceable;                                     // by another process of the same user
};
void PrintTo(const RuntimeCase& c, std::ostream* os) {
    *os << c.name;
}

void signTeam(const std::string& path, bool hardened) {
    signingtest::signWith(path, SigningWorld::get().team(signingtest::kOwnTeam), kIdentifier, "{}",
                          hardened);
}

// Only the flag counts, whoever signed: our own tests' programs (unsigned or without the flag) stay
// open to a debugger.
const RuntimeCase kRuntimeCases[] = {
    {"Unsigned", [](const std::string&) {}, true},
    {"AdHocWithoutTheFlag",
     [](const std::string& p) { signingtest::signWith(p, "", kIdentifier, "{}", false); }, true},
    {"TeamSignedWithoutTheFlag", [](const std::string& p) { signTeam(p, false); }, true},
    {"AdHocWithTheFlag",
     [](const std::string& p) { signingtest::signWith(p, "", kIdentifier, "{}", true); }, false},
    {"TeamSignedWithTheFlag", [](const std::string& p) { signTeam(p, true); }, false},
};

testsupport::ProcessOptions pipedStdin(std::vector<std::string> args = {}) {
    testsupport::ProcessOptions o;
    o.stdinPipe = true;
    o.args = std::move(args);
    return o;
}

class HardenedRuntime : public testing::TestWithParam<RuntimeCase> {};

TEST_P(HardenedRuntime, DecidesWhetherTheSameUserMayTraceAProgram) {
    SigningWorld::get();
    signingtest::TempDir dir;
    const std::string path = dir / "guest";
    signingtest::copyFile(SEC_RUNTIME_GUEST, path);
    GetParam().sign(path);
    auto [program, args] = testsupport::withoutTracePrivilege(path);
    testsupport::Process guest(program, pipedStdin(std::move(args)));
    ASSERT_TRUE(guest.waitForStdoutLine("ready", 10s));
    EXPECT_EQ(testsupport::sameUserMayTrace(guest.pid()), GetParam().traceable);
    guest.closeStdin();
    EXPECT_TRUE(guest.waitFor(10s));
}

INSTANTIATE_TEST_SUITE_P(Signatures, HardenedRuntime, testing::ValuesIn(kRuntimeCases),
                         [](const auto& param) { return param.param.name; });

// A validly signed process that another process traces is no longer what its signature says: its
// validity fails while the tracer is attached, and holds again once it has let go.
TEST(TracedGuest, IsInvalidWhileAnotherProcessTracesIt) {
    SigningWorld::get();
    signingtest::TempDir dir;
    const std::string path = dir / "guest";
    signingtest::copyFile(SEC_TEST_GUEST, path);
    signTeam(path, true);
    testsupport::Process guest(path, pipedStdin());
    ASSERT_TRUE(guest.waitForStdoutLine("ready", 10s));
    cf::Dictionary attributes;
    attributes.entries.emplace(std::string(sec::kSecGuestAttributePid), std::int64_t{guest.pid()});
    sec::Code code;
    ASSERT_EQ(
        sec::codeCopyGuestWithAttributes(nullptr, &attributes, sec::kSecCSDefaultFlags, &code),
        sec::errSecSuccess);
    ASSERT_EQ(sec::codeCheckValidity(code, sec::kSecCSStrictValidate, nullptr), sec::errSecSuccess);

    auto tracer = std::make_unique<testsupport::Process>(
        "/usr/bin/strace",
        std::vector<std::string>{"-o", "/dev/null", "-p", std::to_string(guest.pid())});
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return hostos::internal::tracerOf(guest.pid()).value_or(0) != 0; }, 10s))
        << tracer->stderrText();
    EXPECT_EQ(sec::codeCheckValidity(code, sec::kSecCSStrictValidate, nullptr),
              sec::errSecCSGuestInvalid);

    tracer->kill(SIGTERM);
    ASSERT_TRUE(tracer->waitFor(10s));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return hostos::internal::tracerOf(guest.pid()) == pid_t{0}; }, 10s));
    EXPECT_EQ(sec::codeCheckValidity(code, sec::kSecCSStrictValidate, nullptr), sec::errSecSuccess);
    guest.closeStdin();
    EXPECT_TRUE(guest.waitFor(10s));
}

}  // namespace
