// The extension's writer check against real processes: a guest signed one way or another, a
// record naming some signing identifier, and the check run by a probe signed as the extension.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>

#include "SigningWorld.h"
#include "common/Identifiers.h"
#include "testsupport/Process.h"

namespace {

using namespace std::chrono_literals;
using signingtest::SigningWorld;

const std::string kBridge(orvane::kBridgeSigningIdentifier);

// Upper-cases the first ASCII lower-case letter and stops, so the result has the same length and
// differs in one character: "ab.c" becomes "Ab.c". An identifier with no such letter comes back
// unchanged, and the case built on it would then no longer differ from the genuine one.
std::string caseChanged(std::string id) {
    for (char& c : id) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
            break;
        }
    }
    return id;
}

struct TrustCase {
    const char* name;
    // Runs on this test's own copy of the guest, before the process is started from it.
    std::function<void(const std::string& guest)> prepareGuest;
    std::optional<std::string> recordID;
    std::function<void(const std::string& probe)> prepareProbe;
    bool trusted;
    bool guestExits = false;
};
// googletest finds this by argument-dependent lookup and prints the case name for the parameter
// instead of its raw bytes.
void PrintTo(const TrustCase& c, std::ostream* os) {
    *os << c.name;
}

void ownTeam(const std::string& path, const std::string& id) {
    signingtest::signWith(path, SigningWorld::get().team(signingtest::kOwnTeam), id);
}
void bridge(const std::string& guest) {
    ownTeam(guest, kBridge);
}
void extension(const std::string& probe) {
    ownTeam(probe, std::string(orvane::kExtensionIdentifier));
}

// The first row is the accepted baseline; each later row departs from it in one respect (guest,
// record or probe) and expects refusal. The lambdas put off SigningWorld::get() until the test
// body runs, not while this table is initialised.
const TrustCase kCases[] = {
    {"OwnBridge", bridge, kBridge, extension, true},
    {"NoSigningIdentifier", bridge, std::nullopt, extension, false},
    {"IdentifierInOtherCase", bridge, caseChanged(kBridge), extension, false},
    {"IdentifierWithSuffix", bridge, kBridge + "x", extension, false},
    {"AdHocBridge", [](const std::string& g) { signingtest::signWith(g, "", kBridge); }, kBridge,
     extension, false},
    {"UnsignedBridge", [](const std::string&) {}, kBridge, extension, false},
    {"OtherTeamBridge",
     [](const std::string& g) {
         signingtest::signWith(g, SigningWorld::get().team(signingtest::kOtherTeam), kBridge);
     },
     kBridge, extension, false},
    {"UntrustedRootClaimingOwnTeam",
     [](const std::string& g) {
         signingtest::signWith(g, SigningWorld::get().strangerTeam(), kBridge);
     },
     kBridge, extension, false},
    {"TamperedBridge",
     [](const std::string& g) {
         // Sign first, then alter: signing afterwards would cover the changed byte. The offset is
         // the last byte before the signature, taken to sit at the file's end; with 1000 bytes and
         // a 200-byte signature it is 799.
         bridge(g);
         signingtest::changeByte(g, static_cast<std::int64_t>(signingtest::fileSize(g) -
                                                              signingtest::signatureSize(g)) -
                                        1);
     },
     kBridge, extension, false},
    {"BridgeProcessExited", bridge, kBridge, extension, false, true},
    {"ExtensionWithoutTeam", bridge, kBridge,
     [](const std::string& p) {
         signingtest::signWith(p, "", std::string(orvane::kExtensionIdentifier));
     },
     false},
    {"UnsignedExtension", bridge, kBridge, [](const std::string&) {}, false},
};

class WriterTrust : public testing::TestWithParam<TrustCase> {};

TEST_P(WriterTrust, DecidesOnTheRunningCode) {
    const TrustCase& c = GetParam();
    SigningWorld::get();
    signingtest::TempDir dir;
    const std::string guestPath = dir / "feedbridge";
    const std::string probePath = dir / "vcamext";
    signingtest::copyFile(SEC_TEST_GUEST, guestPath);
    signingtest::copyFile(WRITER_TRUST_PROBE, probePath);
    c.prepareGuest(guestPath);
    c.prepareProbe(probePath);

    testsupport::ProcessOptions options;
    options.stdinPipe = true;
    testsupport::Process guest(guestPath, options);
    ASSERT_TRUE(guest.waitForStdoutLine("ready", 10s));
    if (c.guestExits) {
        guest.closeStdin();
        // The exit is collected before the probe starts, so the check meets a process that has
        // already ended.
        ASSERT_TRUE(guest.waitFor(10s));
    }
    testsupport::Process probe(probePath,
                               {c.recordID.value_or("--none"), std::to_string(guest.pid())});
    const auto status = probe.waitFor(30s);
    ASSERT_TRUE(status);
    // Refusal must be exactly status 1, so a probe that crashes or exits 64 over its arguments
    // fails the case instead of passing as a refusal.
    EXPECT_TRUE(status->exitedWith(c.trusted ? 0 : 1)) << probe.stderrText();
}

INSTANTIATE_TEST_SUITE_P(Writers, WriterTrust, testing::ValuesIn(kCases),
                         [](const auto& param) { return param.param.name; });

}  // namespace
