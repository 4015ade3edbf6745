// Strict validity and signing information of real running processes, one case per way a signature
// can be right or wrong.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <ostream>

#include "SigningWorld.h"
#include "hostos/sec.h"
#include "hostos_internal/signature.h"
#include "hostos_internal/unique_fd.h"
#include "testsupport/Process.h"

namespace {

using namespace std::chrono_literals;
using signingtest::SigningWorld;

// Starts copies of a small guest program, signed or damaged in a chosen way, and asks the
// code-signing calls about the live process. In the guest tests a TempDir holds the copy,
// SigningWorld supplies the identities, RunningGuest starts the copy, and guestOf turns its pid
// into the code object that the validity and information calls take. A copy has to be signed or
// altered before it is started, because Linux refuses writes to a running executable. Trusted
// roots are named by HOSTOS_TRUST_ANCHORS, which is shared by the whole test process, so a test
// that changes it also sets it back.
constexpr std::string_view kIdentifier = "org.example.guest";

// The guest executable, started from a prepared copy, running until the test ends.
class RunningGuest {
  public:
    // Returns once the guest has printed its line or 10 seconds have passed. A timeout is only
    // recorded, so a test has to assert ready() before it uses the pid. After the line the pid is
    // known to run the guest's own code.
    explicit RunningGuest(const std::string& path) : process_(path, options()) {
        ready_ = process_.waitForStdoutLine("ready", 10s);
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return process_.pid(); }
    testsupport::Process& process() { return process_; }

  private:
    // The guest runs until its standard input ends. The pipe keeps that input open, and closing it
    // is how a test makes the guest exit.
    static testsupport::ProcessOptions options() {
        testsupport::ProcessOptions o;
        o.stdinPipe = true;
        return o;
    }
    testsupport::Process process_;
    bool ready_ = false;
};

// Takes 64 bits rather than a pid_t so that a test can also ask for a pid that does not fit one.
cf::Dictionary pidAttributes(std::int64_t pid) {
    cf::Dictionary attributes;
    attributes.entries.emplace(std::string(sec::kSecGuestAttributePid), pid);
    return attributes;
}

// Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. A
// failed lookup marks the test as failed but still returns, so callers that go on need to check
// the code object.
sec::Code guestOf(pid_t pid) {
    const cf::Dictionary attributes = pidAttributes(pid);
    sec::Code guest;
    EXPECT_EQ(
        sec::codeCopyGuestWithAttributes(nullptr, &attributes, sec::kSecCSDefaultFlags, &guest),
        sec::errSecSuccess);
    return guest;
}

// An empty result stands both for a failed call and for information that names no team.
std::optional<std::string> teamInInformation(const sec::Code& code) {
    cf::Dictionary information;
    if (sec::codeCopySigningInformation(code, sec::kSecCSSigningInformation, &information) != 0) {
        return std::nullopt;
    }
    return information.string(sec::kSecCodeInfoTeamIdentifier);
}

// One way to prepare the guest file and the two answers expected for it. The answers are
// independent: a file can fail validation and still report a team.
struct ValidityCase {
    // Becomes part of the gtest name, so it has to be unique in its table and made of letters,
    // digits or underscores.
    const char* name;
    std::function<void(const std::string& path)> prepare;  // given a fresh copy of the guest
    sec::OSStatus status;
    std::optional<std::string_view> team;  // what the (unvalidated) signing information says
};
void PrintTo(const ValidityCase& c, std::ostream* os) {
    *os << c.name;
}

void signOwn(const std::string& path) {
    signingtest::signWith(path, SigningWorld::get().team(signingtest::kOwnTeam), kIdentifier);
}
// Offset of the blob from the start of a signed file.
std::int64_t blobStart(const std::string& path) {
    // The blob sits at the end of the file: with 20000 bytes in all and a signature of 900, it
    // starts at 19100, and 19099 is the last byte before it. The sizes are read from the file, so
    // this has to be called after signing.
    return static_cast<std::int64_t>(signingtest::fileSize(path) -
                                     signingtest::signatureSize(path));
}

// The statuses tell the kinds of failure apart: Unsigned when no signature is found, Invalid when
// one is found but cannot be read, Failed when it reads but does not match, and Untrusted when it
// matches but its certificate is not accepted.
const ValidityCase kValidityCases[] = {
    {"TeamSigned", signOwn, sec::errSecSuccess, signingtest::kOwnTeam},
    {"OtherTrustedTeam",
     [](const std::string& p) {
         // Validity does not ask which team signed. A caller that wants one particular team has to
         // compare the reported identifier as well.
         signingtest::signWith(p, SigningWorld::get().team(signingtest::kOtherTeam), kIdentifier);
     },
     sec::errSecSuccess, signingtest::kOtherTeam},
    {"AdHoc", [](const std::string& p) { signingtest::signWith(p, "", kIdentifier); },
     sec::errSecSuccess, std::nullopt},
    {"Unsigned", [](const std::string&) {}, sec::errSecCSUnsigned, std::nullopt},
    {"CodeByteChanged",
     [](const std::string& p) {
         // Signing comes first: a byte changed beforehand would be covered by the signature, and
         // the file would validate.
         signOwn(p);
         signingtest::changeByte(p, blobStart(p) - 1);  // section headers: the guest still runs
     },
     sec::errSecCSSignatureFailed, signingtest::kOwnTeam},
    {"AdHocCodeByteChanged",
     [](const std::string& p) {
         // An ad-hoc signature names no team but still covers the code, so the same change is
         // noticed.
         signingtest::signWith(p, "", kIdentifier);
         signingtest::changeByte(p, blobStart(p) - 1);
     },
     sec::errSecCSSignatureFailed, std::nullopt},
    {"IdentifierByteChanged",
     [](const std::string& p) {
         signOwn(p);
         // The record can still be read with this byte altered, which is why the team is reported
         // although the check fails.
         signingtest::changeByte(p, blobStart(p) + 6);
     },
     sec::errSecCSSignatureFailed, signingtest::kOwnTeam},
    {"SealByteChanged",
     [](const std::string& p) {
         signOwn(p);
         // Negative positions count back from the end of the file: in a file of 1000 bytes, -17 is
         // offset 983, just ahead of the last sixteen bytes.
         signingtest::changeByte(p, -17);
     },
     sec::errSecCSSignatureFailed, signingtest::kOwnTeam},
    {"RecordLengthChanged",
     [](const std::string& p) {
         signOwn(p);
         // Unlike the change at offset 6, this one leaves a record that cannot be read, so there
         // is no team to report either.
         signingtest::changeByte(p, blobStart(p) + 2);
     },
     sec::errSecCSSignatureInvalid, std::nullopt},
    {"UnknownFormatVersion",
     [](const std::string& p) {
         signOwn(p);
         // Lands in the last eight bytes of the file. An unknown version is refused as unreadable,
         // not as a mismatch.
         signingtest::changeByte(p, -8);
     },
     sec::errSecCSSignatureInvalid, std::nullopt},
    {"TrailingData",
     [](const std::string& p) {
         signOwn(p);
         // The signature is looked for at the very end of the file. One byte more moves it out of
         // place, and the file counts as unsigned rather than damaged.
         signingtest::appendBytes(p, "x");
     },
     sec::errSecCSUnsigned, std::nullopt},
    {"UntrustedRootClaimingOwnTeam",
     [](const std::string& p) {
         // Anyone can put our team identifier into a certificate of their own, and the signing
         // information repeats it unchecked. The team therefore means something only after the
         // validity check has succeeded.
         signingtest::signWith(p, SigningWorld::get().strangerTeam(), kIdentifier);
     },
     sec::errSecCSUntrusted, signingtest::kOwnTeam},
    {"ExpiredCertificate",
     [](const std::string& p) {
         // The signature itself matches here and in the next case; it is the certificate that is
         // turned down, hence Untrusted and not Failed.
         signingtest::signWith(p, SigningWorld::get().team(signingtest::kExpiredTeam), kIdentifier);
     },
     sec::errSecCSUntrusted, signingtest::kExpiredTeam},
    {"CertificateNotForCodeSigning",
     [](const std::string& p) {
         signingtest::signWith(p, SigningWorld::get().team(signingtest::kNoCodeSigningTeam),
                               kIdentifier);
     },
     sec::errSecCSUntrusted, signingtest::kNoCodeSigningTeam},
};

class CodeValidity : public testing::TestWithParam<ValidityCase> {};

TEST_P(CodeValidity, OfRunningGuest) {
    // Called for its effect, with the result dropped: the Unsigned and ad-hoc cases do not touch
    // the signing world in their own preparation.
    SigningWorld::get();
    signingtest::TempDir dir;
    const std::string path = dir / "guest";
    signingtest::copyFile(SEC_TEST_GUEST, path);
    GetParam().prepare(path);
    RunningGuest guest(path);
    ASSERT_TRUE(guest.ready());

    const sec::Code code = guestOf(guest.pid());
    ASSERT_TRUE(code);
    EXPECT_EQ(sec::codeCheckValidity(code, sec::kSecCSStrictValidate, nullptr), GetParam().status);
    const auto expected =
        GetParam().team ? std::optional<std::string>(*GetParam().team) : std::nullopt;
    // Asked whatever the validity check said, because the information call does not validate.
    EXPECT_EQ(teamInInformation(code), expected);
}

INSTANTIATE_TEST_SUITE_P(Signatures, CodeValidity, testing::ValuesIn(kValidityCases),
                         [](const auto& param) { return param.param.name; });

// The anchors are remembered between checks while their folder is unchanged; every change to it
// counts at the very next check.
struct AnchorChange {
    const char* name;
    bool trustedBefore;  // the folder starts with the trusted root in it, or empty
    std::function<void(const std::filesystem::path& anchor, const std::string& dir)> change;
    sec::OSStatus after;
};

// Overwrites the contents of an existing target, so an anchor already there keeps its name and its
// place in the folder.
void writeStrangerRoot(const std::filesystem::path& to) {
    std::filesystem::copy_file(
        std::filesystem::path(SigningWorld::get().strangerRoot()) / "certificate.pem", to,
        std::filesystem::copy_options::overwrite_existing);
}

const AnchorChange kAnchorChanges[] = {
    {"Removed", true, [](const auto& anchor, const auto&) { std::filesystem::remove(anchor); },
     sec::errSecCSUntrusted},
    {"RewrittenWithItsTimesPutBack", true,
     [](const auto& anchor, const auto&) {
         // Neither the file's modification time nor the folder's shows this rewrite afterwards.
         // The change time still does, because utimensat cannot set it and moves it on itself.
         struct stat st {};
         ::stat(anchor.c_str(), &st);
         writeStrangerRoot(anchor);
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, anchor.c_str(), times, 0);
     },
     sec::errSecCSUntrusted},
    {"ReplacedByAnotherRoot", true,
     [](const auto& anchor, const std::string& dir) {
         // Written under another name first and then renamed over the anchor, so the name stays
         // the same while a different file stands behind it.
         writeStrangerRoot(dir + "/stranger.tmp");
         std::filesystem::rename(dir + "/stranger.tmp", anchor);
     },
     sec::errSecCSUntrusted},
    {"FolderNamedElsewhere", true,
     [](const auto&, const std::string& dir) {
         // The old folder and its anchor stay as they were. Only the variable changes, so
         // remembered anchors must be tied to the folder they came from.
         std::filesystem::create_directory(dir + "/elsewhere");
         ::setenv("HOSTOS_TRUST_ANCHORS", (dir + "/elsewhere").c_str(), 1);
     },
     sec::errSecCSUntrusted},
    {"AddedToAnEmptyFolder", false,
     [](const auto& anchor, const auto&) {
         // Relies on the world's folder holding a single certificate: each entry is copied to the
         // same name, and copy_file throws when its target already exists.
         for (const auto& entry :
              std::filesystem::directory_iterator(SigningWorld::get().anchors())) {
             std::filesystem::copy_file(entry.path(), anchor);
         }
     },
     sec::errSecSuccess},
};

class AnchorChanges : public testing::TestWithParam<AnchorChange> {};

// The guest and its code object stay the same throughout, so a different status can only come from
// the anchors.
TEST_P(AnchorChanges, CountAtTheNextCheck) {
    signingtest::TempDir dir;
    const std::string path = dir / "guest";
    signingtest::copyFile(SEC_TEST_GUEST, path);
    signOwn(path);
    RunningGuest guest(path);
    ASSERT_TRUE(guest.ready());
    const sec::Code code = guestOf(guest.pid());

    const std::string anchors = dir / "anchors";
    std::filesystem::create_directory(anchors);
    const std::filesystem::path anchor = anchors + "/root.pem";
    if (GetParam().trustedBefore) {
        for (const auto& entry : std::filesystem::directory_iterator(SigningWorld::get().anchors()))
            std::filesystem::copy_file(entry.path(), anchor);
        // A file written a moment ago could change again within the same clock tick without its
        // times showing it. Settling lets the checks below rely on those times.
        signingtest::letSettle(anchor);
    }
    // Comes after the copy, because creating a file in the folder moves the folder's own times.
    signingtest::letSettle(anchors);
    ::setenv("HOSTOS_TRUST_ANCHORS", anchors.c_str(), 1);
    // An empty folder trusts nobody, so even a correctly signed guest is Untrusted.
    const sec::OSStatus before =
        GetParam().trustedBefore ? sec::errSecSuccess : sec::errSecCSUntrusted;
    // Twice: the second check finds the anchors remembered.
    EXPECT_EQ(sec::codeCheckValidity(code, sec::kSecCSStrictValidate, nullptr), before);
    EXPECT_EQ(sec::codeCheckValidity(code, sec::kSecCSStrictValidate, nullptr), before);

    GetParam().change(anchor, anchors);
    // Nothing settles between the change and this check, as the change has to count at once.
    // EXPECT rather than ASSERT lets a failing case still reach the line that puts the variable
    // back for later tests.
    EXPECT_EQ(sec::codeCheckValidity(code, sec::kSecCSStrictValidate, nullptr), GetParam().after);
    ::setenv("HOSTOS_TRUST_ANCHORS", SigningWorld::get().anchors().c_str(), 1);
}

INSTANTIATE_TEST_SUITE_P(Changes, AnchorChanges, testing::ValuesIn(kAnchorChanges),
                         [](const auto& param) { return param.param.name; });

TEST(SigningInformation, OfRunningGuestReportsWhatWasSigned) {
    SigningWorld::get();
    signingtest::TempDir dir;
    const std::string path = dir / "guest";
    signingtest::copyFile(SEC_TEST_GUEST, path);
    signingtest::signWith(path, SigningWorld::get().team(signingtest::kOwnTeam), kIdentifier,
                          R"({"sandbox":true,"groups":["g.one"],"nested":{"n":7}})");
    RunningGuest guest(path);
    ASSERT_TRUE(guest.ready());

    cf::Dictionary info;
    ASSERT_EQ(
        sec::codeCopySigningInformation(guestOf(guest.pid()), sec::kSecCSSigningInformation, &info),
        sec::errSecSuccess);
    EXPECT_EQ(info.string(sec::kSecCodeInfoIdentifier), std::string(kIdentifier));
    EXPECT_EQ(info.string(sec::kSecCodeInfoTeamIdentifier), std::string(signingtest::kOwnTeam));
    // No hardened argument is passed to signWith above, so the flag comes from its default. The
    // comparison is exact: any further flag would fail it.
    EXPECT_EQ(info.integer(sec::kSecCodeInfoFlags), std::int64_t{sec::kSecCodeSignatureRuntime});
    EXPECT_EQ(info.string(sec::kSecCodeInfoMainExecutable), path);
    const cf::DictionaryPtr entitlements = info.dictionary(sec::kSecCodeInfoEntitlementsDict);
    ASSERT_TRUE(entitlements);
    EXPECT_EQ(entitlements->boolean("sandbox"), true);
    EXPECT_FALSE(entitlements->contains("groups"));  // arrays have no dictionary form
    ASSERT_TRUE(entitlements->dictionary("nested"));
    EXPECT_EQ(entitlements->dictionary("nested")->integer("n"), 7);
    // This entry and the next were not in the JSON given to signWith. They are derived from the
    // signer: the team, a dot and the identifier, so this one ends in ".org.example.guest".
    EXPECT_EQ(entitlements->string("com.apple.application-identifier"),
              std::string(signingtest::kOwnTeam).append(".").append(kIdentifier));
    EXPECT_EQ(entitlements->string("com.apple.developer.team-identifier"),
              std::string(signingtest::kOwnTeam));
}

TEST(GuestLookup, FollowsTheRunningCodeNotThePathOnDisk) {
    signingtest::TempDir dir;
    const std::string path = dir / "guest";
    signingtest::copyFile(SEC_TEST_GUEST, path);
    signOwn(path);
    RunningGuest guest(path);
    ASSERT_TRUE(guest.ready());
    // Another file now sits at the path the process was started from.
    signingtest::copyFile(SEC_TEST_GUEST, dir / "unsigned");
    // Renaming replaces the directory entry while the process keeps the file it was started from.
    // A lookup that opened the path again would find the unsigned copy and report
    // errSecCSUnsigned.
    std::filesystem::rename(dir / "unsigned", path);

    EXPECT_EQ(sec::codeCheckValidity(guestOf(guest.pid()), sec::kSecCSStrictValidate, nullptr),
              sec::errSecSuccess);
}

TEST(GuestLookup, ProcessThatIsGoneHasNoCode) {
    signingtest::TempDir dir;
    const std::string path = dir / "guest";
    signingtest::copyFile(SEC_TEST_GUEST, path);
    signOwn(path);
    RunningGuest guest(path);
    ASSERT_TRUE(guest.ready());
    const sec::Code code = guestOf(guest.pid());

    // Ends the guest's read loop. Waiting for the exit matters, since until then the pid could
    // still be found.
    guest.process().closeStdin();
    ASSERT_TRUE(guest.process().waitFor(10s));
    EXPECT_EQ(sec::codeCheckValidity(code, sec::kSecCSStrictValidate, nullptr),
              sec::errSecCSNoSuchCode)
        << "a code object outlives its process but no longer validates";
    const cf::Dictionary attributes = pidAttributes(guest.pid());
    sec::Code again;
    EXPECT_EQ(sec::codeCopyGuestWithAttributes(nullptr, &attributes, 0, &again),
              sec::errSecCSNoSuchCode);
    EXPECT_FALSE(again);
}

TEST(GuestLookup, RefusesMalformedRequests) {
    sec::Code self;
    ASSERT_EQ(sec::codeCopySelf(sec::kSecCSDefaultFlags, &self), sec::errSecSuccess);
    // Built on this process's own pid, which can be looked up, so the refusal has to come from the
    // extra key.
    cf::Dictionary extraKey = pidAttributes(::getpid());
    extraKey.entries.emplace("path", std::string("/bin/true"));
    cf::Dictionary stringPid;
    stringPid.entries.emplace(std::string(sec::kSecGuestAttributePid), std::to_string(::getpid()));
    // INT32_MAX + 1 is 2147483648, which would turn into a negative pid if it were narrowed to 32
    // bits. It has to be refused before that.
    const cf::Dictionary empty, zero = pidAttributes(0),
                                huge = pidAttributes(std::int64_t{INT32_MAX} + 1),
                                good = pidAttributes(::getpid());
    struct Request {
        const char* what;
        const sec::Code* host;
        const cf::Dictionary* attributes;
        sec::CSFlags flags;
    } const requests[] = {
        {"host given", &self, &good, 0},         {"no attributes", nullptr, nullptr, 0},
        {"no pid", nullptr, &empty, 0},          {"extra attribute", nullptr, &extraKey, 0},
        {"pid as text", nullptr, &stringPid, 0}, {"pid zero", nullptr, &zero, 0},
        {"pid too large", nullptr, &huge, 0},    {"unknown flags", nullptr, &good, 1u << 7},
    };
    const sec::Code none;
    for (const auto& r : requests) {
        // Starts out as a valid code object, so the check below shows that a refused call clears
        // its result instead of leaving the old one in place.
        sec::Code guest = self;
        EXPECT_EQ(sec::codeCopyGuestWithAttributes(r.host ? *r.host : none, r.attributes, r.flags,
                                                   &guest),
                  sec::errSecParam)
            << r.what;
        EXPECT_FALSE(guest) << r.what;
    }
    // The first call is refused for its third argument, the second for an empty code object.
    EXPECT_EQ(sec::codeCheckValidity(self, sec::kSecCSStrictValidate, &self), sec::errSecParam);
    EXPECT_EQ(sec::codeCheckValidity(none, sec::kSecCSStrictValidate, nullptr), sec::errSecParam);
}

TEST(CodeCopySelf, IsTheRunningTestProgram) {
    sec::Code self;
    ASSERT_EQ(sec::codeCopySelf(sec::kSecCSDefaultFlags, &self), sec::errSecSuccess);
    cf::Dictionary info;
    // The information call succeeds for an unsigned program as well; it just leaves out the
    // entries that a signature would supply.
    ASSERT_EQ(sec::codeCopySigningInformation(self, sec::kSecCSSigningInformation, &info),
              sec::errSecSuccess);
    EXPECT_EQ(info.string(sec::kSecCodeInfoMainExecutable),
              std::filesystem::read_symlink("/proc/self/exe").string());
    // This program is not signed: no identifier, no team, and it does not validate.
    EXPECT_FALSE(info.contains(sec::kSecCodeInfoIdentifier));
    EXPECT_FALSE(info.contains(sec::kSecCodeInfoTeamIdentifier));
    EXPECT_EQ(sec::codeCheckValidity(self, sec::kSecCSStrictValidate, nullptr),
              sec::errSecCSUnsigned);
}

// A connected client is the code it ran at its handshake: while the daemon's record of it is held,
// a guest for its pid is made from that file, whatever the pid runs now; records of one pid that
// name different files fail; without a record the pid's running code counts.
TEST(ClientCode, AGuestOfAConnectedClientIsWhatItRanAtItsHandshake) {
    SigningWorld::get();
    signingtest::TempDir dir;
    const std::string path = dir / "guest";
    signingtest::copyFile(SEC_TEST_GUEST, path);
    signOwn(path);
    const std::string captured = dir / "captured";
    signingtest::copyFile(SEC_TEST_GUEST, captured);  // unsigned: what the client "ran" then
    RunningGuest guest(path);
    ASSERT_TRUE(guest.ready());
    // Each record takes ownership of the descriptor it is given, so every call opens a new one.
    auto pidfd = [&] {
        return hostos::UniqueFD(static_cast<int>(::syscall(SYS_pidfd_open, guest.pid(), 0)));
    };
    // Looks the pid up afresh on each call, so it reflects the records held at that moment. "none"
    // means there was no code or no information, an empty string that the information had no path.
    auto mainExecutable = [&] {
        cf::Dictionary info;
        const sec::Code code = guestOf(guest.pid());
        if (!code ||
            sec::codeCopySigningInformation(code, sec::kSecCSSigningInformation, &info) != 0) {
            return std::string("none");
        }
        return info.string(sec::kSecCodeInfoMainExecutable).value_or("");
    };

    // The record names a file that differs from the running one in both path and signature, so
    // either answer shows which of the two was used.
    hostos::internal::rememberClientCode(
        "one", guest.pid(), hostos::UniqueFD(::open(captured.c_str(), O_RDONLY | O_CLOEXEC)),
        pidfd());
    EXPECT_EQ(mainExecutable(), captured);
    EXPECT_EQ(sec::codeCheckValidity(guestOf(guest.pid()), sec::kSecCSStrictValidate, nullptr),
              sec::errSecCSUnsigned);

    hostos::internal::rememberClientCode(
        "two", guest.pid(), hostos::UniqueFD(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), pidfd());
    // Calls the lookup directly because guestOf would count the expected refusal as a test
    // failure.
    const cf::Dictionary attributes = pidAttributes(guest.pid());
    sec::Code ambiguous;
    EXPECT_EQ(
        sec::codeCopyGuestWithAttributes(nullptr, &attributes, sec::kSecCSDefaultFlags, &ambiguous),
        sec::errSecCSNoSuchCode);

    // With both records gone the answer falls back to the running file. Leaving them would also
    // affect later lookups of the same pid in this process.
    hostos::internal::forgetClientCode("one");
    hostos::internal::forgetClientCode("two");
    EXPECT_EQ(mainExecutable(), path);
}

}  // namespace
