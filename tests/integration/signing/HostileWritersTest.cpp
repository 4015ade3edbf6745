// Who may write into the camera, with the real daemon, extension and bridge: hostile writers are
// refused and change nothing; the one trusted writer is verified again and can be replaced once
// it has gone.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <ostream>

#include "CameraUnderTest.h"
#include "SigningWorld.h"
#include "common/Identifiers.h"
#include "testsupport/Paths.h"

namespace {

using namespace std::chrono_literals;
using signingtest::CameraUnderTest;
using signingtest::SigningWorld;

const std::string kBridge(orvane::kBridgeSigningIdentifier);
const std::string kReady = R"({"ready":true})";
const std::string kRefused = R"({"error":"CAMERA_IO_ERROR"})";
const std::string kDevelopmentTeam = std::string(ORVANE_SIGNING_IDENTITY_DIR) + "/team";

std::string caseChanged(std::string id) {
    for (char& c : id) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
            break;
        }
    }
    return id;
}

// Streams one frame through a writer that is ready, and checks its ack.
void streamOneFrame(testsupport::Process& writer, std::uint64_t sequence) {
    ASSERT_TRUE(writer.writeStdin(signingtest::patternFrame(sequence, 1)));
    EXPECT_TRUE(writer.waitForStdoutLine("{\"ack\":" + std::to_string(sequence) + "}", 10s))
        << writer.stdoutText();
}

// After a refusal nothing has changed: the genuine bridge becomes the writer and is served.
void expectGenuineWriterServed(CameraUnderTest& camera) {
    auto genuine = camera.startWriter();
    ASSERT_EQ(CameraUnderTest::firstLine(*genuine), kReady) << camera.log();
    streamOneFrame(*genuine, 5);
    genuine->closeStdin();
    const auto status = genuine->waitFor(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(0));
}

struct HostileCase {
    const char* name;
    std::function<void(const std::string& copy)> prepare;  // a copy of the signed feedbridge
};
void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

const HostileCase kHostile[] = {
    {"Unsigned", signingtest::stripSignature},
    {"AdHoc", [](const std::string& p) { signingtest::signWith(p, "", kBridge); }},
    {"OtherTeam",
     [](const std::string& p) {
         signingtest::signWith(p, SigningWorld::get().team(signingtest::kOtherTeam), kBridge);
     }},
    {"StrangerRootClaimingTheTeam",
     [](const std::string& p) {
         signingtest::signWith(p, SigningWorld::get().strangerTeam(), kBridge);
     }},
    {"IdentifierInOtherCase",
     [](const std::string& p) {
         signingtest::signWith(p, kDevelopmentTeam, caseChanged(kBridge));
     }},
    {"OneByteChanged",
     [](const std::string& p) {
         const auto codeEnd = signingtest::fileSize(p) - signingtest::signatureSize(p);
         signingtest::changeByte(p, static_cast<std::int64_t>(codeEnd) - 1);
     }},
};

class HostileWriter : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileWriter, IsRefusedAndChangesNothing) {
    signingtest::cameraTrustAnchors();
    signingtest::TempDir dir;
    const std::string copy = dir / "feedbridge";
    signingtest::copyFile(testsupport::binPath("feedbridge"), copy);
    GetParam().prepare(copy);

    CameraUnderTest camera;
    ASSERT_TRUE(camera.up()) << camera.log();
    auto hostile = camera.startWriter(copy);
    EXPECT_EQ(CameraUnderTest::firstLine(*hostile), kRefused);
    const auto status = hostile->waitFor(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(1));
    expectGenuineWriterServed(camera);
}

INSTANTIATE_TEST_SUITE_P(Writers, HostileWriter, testing::ValuesIn(kHostile),
                         [](const auto& param) { return param.param.name; });

TEST(WriterAuthorisation, SecondGenuineWriterIsRefusedWhileOneIsRecorded) {
    CameraUnderTest camera;
    ASSERT_TRUE(camera.up()) << camera.log();
    auto first = camera.startWriter();
    ASSERT_EQ(CameraUnderTest::firstLine(*first), kReady);

    auto second = camera.startWriter();
    EXPECT_EQ(CameraUnderTest::firstLine(*second), kRefused);
    EXPECT_TRUE(second->waitFor(10s).value_or(testsupport::ExitStatus{}).exitedWith(1));
    streamOneFrame(*first, 1);  // the recorded writer is still served

    // Once it has gone, the next genuine writer is accepted.
    first->closeStdin();
    ASSERT_TRUE(first->waitFor(10s));
    expectGenuineWriterServed(camera);
}

TEST(WriterAuthorisation, RecordedWriterAskingAgainIsVerifiedAgain) {
    signingtest::cameraTrustAnchors();
    signingtest::TempDir dir;
    const std::string writerPath = dir / "writer";
    signingtest::copyFile(SIGNING_TEST_WRITER, writerPath);
    signingtest::signWith(writerPath, kDevelopmentTeam, kBridge);

    CameraUnderTest camera;
    ASSERT_TRUE(camera.up()) << camera.log();
    testsupport::ProcessOptions options;
    options.env = camera.env();
    options.stdinPipe = true;
    testsupport::Process writer(writerPath, options);
    ASSERT_TRUE(writer.writeStdin("start\n"));
    ASSERT_TRUE(writer.waitForStdoutLine("start 0", 10s)) << writer.stdoutText() << camera.log();
    ASSERT_TRUE(writer.writeStdin("start\n"));
    EXPECT_TRUE(writer.waitForOutput(
        [](const std::string& out, const std::string&) { return out == "start 0\nstart 0\n"; },
        10s))
        << writer.stdoutText();

    auto other = camera.startWriter();
    EXPECT_EQ(CameraUnderTest::firstLine(*other), kRefused)
        << "the writer is still the one recorded";
    writer.closeStdin();
    ASSERT_TRUE(writer.waitFor(10s));
    expectGenuineWriterServed(camera);
}

// A greeting holds the protocol version and nothing else: a client has no field in which to say
// who it is, since the platform takes identity from the kernel. One that appends a name anyway
// (here the bridge's signing identifier) sends a malformed greeting, which the daemon's decoder
// refuses by its trailing bytes: that connection is cut, and the genuine writer is still served.
TEST(WriterAuthorisation, GreetingWithAppendedBytesIsCutOffAndChangesNothing) {
    signingtest::cameraTrustAnchors();
    CameraUnderTest camera;
    ASSERT_TRUE(camera.up()) << camera.log();
    std::string runtime;
    for (const auto& [key, value] : camera.env()) {
        if (key == "HOSTOS_RUNTIME_DIR") runtime = value;
    }
    const std::string socketPath = runtime + "/hostosd.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const timeval bound{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    // The greeting (type 1, version 2), with the bridge's identifier appended.
    const std::uint32_t header[3] = {1, std::uint32_t(4 + kBridge.size()), 2};
    std::string message(reinterpret_cast<const char*>(header), sizeof header);
    message += kBridge;
    ASSERT_EQ(::send(fd, message.data(), message.size(), MSG_NOSIGNAL), ssize_t(message.size()));
    // The daemon's reason for closing may come first (type 5, Refused), then the end: never an
    // answer to the greeting.
    char reply[64];
    ssize_t got = ::recv(fd, reply, sizeof reply, 0);
    if (got >= 4) {
        std::uint32_t type = 0;
        std::memcpy(&type, reply, sizeof type);
        EXPECT_EQ(type, 5u) << "the daemon answered a greeting with bytes after its version";
        got = ::recv(fd, reply, sizeof reply, 0);
    }
    EXPECT_EQ(got, 0) << "the daemon answered a greeting with bytes after its version";
    ::close(fd);

    expectGenuineWriterServed(camera);
}

TEST(WriterAuthorisation, ExtensionWithoutTeamRefusesEveryWriter) {
    signingtest::cameraTrustAnchors();
    signingtest::TempDir dir;
    const std::string extension = dir / "vcamext";
    signingtest::copyFile(testsupport::binPath("vcamext"), extension);
    signingtest::signWith(extension, "", std::string(orvane::kExtensionIdentifier));

    CameraUnderTest camera(extension);
    ASSERT_TRUE(camera.up()) << camera.log();
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto genuine = camera.startWriter();
        EXPECT_EQ(CameraUnderTest::firstLine(*genuine), kRefused);
        EXPECT_TRUE(genuine->waitFor(10s).value_or(testsupport::ExitStatus{}).exitedWith(1));
    }
}

}  // namespace
