// Signing files: re-signing, refusals, identities on disk, the daemon's identifier reading and
// entitlements from property lists.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "SigningWorld.h"
#include "hostos_internal/signature.h"
#include "hostos_internal/unique_fd.h"
#include "sec/CodeSigner.h"
#include "sec/CodeValidation.h"
#include "sec/Entitlements.h"
#include "sec/Identity.h"

namespace {

using signingtest::SigningWorld;
namespace signing = hostos::signing;

// Checks the signing library on copies of a real executable. The tests of files each work in their
// own temporary folder, sign or damage a copy there and then examine it; two small helpers open a
// path read-only and hand the descriptor to the validator or to the identifier reader. Team
// identities come from a shared world built on first use, so signing as a team needs that set-up
// to have succeeded. The test of identities makes its own root and team, and the test of
// entitlements runs through a table of inputs without files.
sec::OSStatus validity(const std::string& path) {
    hostos::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return signing::validateExecutable(fd.get());
}

// Opens the path afresh at each call, so the answer reflects the file as it is after any signing
// or damage in between. A failed open passes -1 on, which the reader answers with no identifier.
std::optional<std::string> identifierOf(const std::string& path) {
    hostos::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return hostos::internal::signingIdentifierOfExecutable(fd.get());
}

TEST(Signing, ResigningReplacesTheSignature) {
    signingtest::TempDir dir;
    const std::string path = dir / "tool";
    signingtest::copyFile(SEC_TEST_GUEST, path);
    ::chmod(path.c_str(), 0750);
    // Taken before any signing, so the size check below shows that the second signature took the
    // place of the first. With U unsigned bytes and signatures of S1 and S2 bytes, the file must
    // end at U + S2, not at U + S1 + S2.
    const auto unsignedSize = signingtest::fileSize(path);

    signingtest::signWith(path, SigningWorld::get().team(signingtest::kOwnTeam), "first");
    signingtest::signWith(path, "", "second");

    EXPECT_EQ(signingtest::fileSize(path), unsignedSize + signingtest::signatureSize(path));
    EXPECT_EQ(identifierOf(path), "second");
    EXPECT_EQ(validity(path), sec::errSecSuccess);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits. The test
    // chose 0750 because copyFile leaves 0755: a signer that wrote a new file with a usual mode
    // would show here.
    EXPECT_EQ(st.st_mode & 07777, 0750u) << "signing keeps the file's mode";
}

TEST(Signing, RefusesWhatCannotBeSignedSoundly) {
    signingtest::TempDir dir;
    const std::string path = dir / "tool";
    signingtest::copyFile(SEC_TEST_GUEST, path);
    std::string error;

    signing::SigningRequest bad;
    bad.identifier = "has space";
    EXPECT_FALSE(signing::signFile(path, bad, &error));
    bad.identifier = "";
    EXPECT_FALSE(signing::signFile(path, bad, &error));
    // The identifier is made valid before the entitlements are spoiled, so that the next refusal
    // is owed to the entitlements: they are well-formed JSON, but an array at the top.
    bad.identifier = "ok";
    bad.entitlements = "[1]";
    EXPECT_FALSE(signing::signFile(path, bad, &error));
    EXPECT_EQ(signingtest::signatureSize(path), 0u) << "a refused signing leaves the file alone";

    signingtest::signWith(path, "", "ok");
    signingtest::changeByte(path, -1);  // blob length: the signature is damaged
    // Measured after the damage, so equality shows that the refused signing neither cut off the
    // broken signature nor added another behind it.
    const auto before = signingtest::fileSize(path);
    signing::SigningRequest again;
    again.identifier = "ok";
    EXPECT_FALSE(signing::signFile(path, again, &error));
    EXPECT_EQ(signingtest::fileSize(path), before);
}

TEST(Identities, KeysStayPrivate) {
    signingtest::TempDir dir;
    std::string error;
    ASSERT_TRUE(signing::createRoot(dir / "root", "Root", &error)) << error;
    ASSERT_TRUE(signing::createTeam(dir / "root", "ABC123", dir / "team", &error)) << error;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "team/key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The arguments are those that succeeded above, so what is refused is the folder that now
    // holds an identity.
    EXPECT_FALSE(signing::createTeam(dir / "root", "ABC123", dir / "team", &error))
        << "an existing identity is never overwritten";
    EXPECT_FALSE(signing::createTeam(dir / "root", "NOT-ALNUM", dir / "bad", &error));

    auto team = signing::loadIdentity(dir / "team", true, &error);
    ASSERT_TRUE(team) << error;
    EXPECT_EQ(team->teamIdentifier, "ABC123");
    ::chmod((dir / "team/key.pem").c_str(), 0640);
    // 0640 adds only group read to the key's 0600, and that is enough for loading to fail.
    EXPECT_FALSE(signing::loadIdentity(dir / "team", true, &error));
    EXPECT_FALSE(signing::loadIdentity(dir / "root", true, &error)) << "a root names no team";

    const std::string generated = signing::randomTeamIdentifier();
    EXPECT_EQ(generated.size(), 10u);
    EXPECT_TRUE(signing::validTeamIdentifier(generated));
    EXPECT_NE(generated, signing::randomTeamIdentifier());
}

TEST(SigningIdentifierOfExecutable, ReadsIntactSignaturesOnly) {
    signingtest::TempDir dir;
    const std::string path = dir / "tool";
    signingtest::copyFile(SEC_TEST_GUEST, path);
    EXPECT_EQ(identifierOf(path), std::nullopt) << "unsigned";

    signingtest::signWith(path, SigningWorld::get().team(signingtest::kOwnTeam),
                          "org.example.tool");
    EXPECT_EQ(identifierOf(path), "org.example.tool");
    // This byte lies in the code near the start and not in the signature at the end, so the
    // signature can still be read although the code no longer matches it.
    signingtest::changeByte(path, 100);
    EXPECT_EQ(identifierOf(path), "org.example.tool") << "the code digest is not its concern";
    signingtest::appendBytes(path, "junk");
    EXPECT_EQ(identifierOf(path), std::nullopt) << "the signature must end the file";
    EXPECT_EQ(identifierOf("/proc/self/exe"), std::nullopt);
    EXPECT_EQ(hostos::internal::signingIdentifierOfExecutable(-1), std::nullopt);
}

TEST(Entitlements, FromPropertyLists) {
    constexpr auto head = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0">)";
    // Each body is placed between the head and the closing plist tag; an empty json means that the
    // list must be refused. In the second case the keys come as b, a, c and must leave as a, b, c,
    // with the nested f before r and the escaped ampersand decoded.
    struct Case {
        std::string body;
        std::optional<std::string> json;
    } const cases[] = {
        {"<dict/>", "{}"},
        {"<dict><key>b</key><true/><key>a</key><array><string>x &amp; "
         "y</string><integer>-3</integer>"
         "</array><key>c</key><dict><key>r</key><real>1.5</real><key>f</key><false/></dict></dict>",
         R"({"a":["x & y",-3],"b":true,"c":{"f":false,"r":1.5}})"},
        {"<dict><key>s</key><string/></dict>", R"({"s":""})"},
        {"<dict><key>d</key><data>AA==</data></dict>", std::nullopt},
        {"<dict><key>k</key><true/><key>k</key><false/></dict>", std::nullopt},
        {"<dict><key>k</key></dict>", std::nullopt},
        {"<dict><key>i</key><integer>1x</integer></dict>", std::nullopt},
        {"<array/>", std::nullopt},
        {"<dict><key>k</key><true/>", std::nullopt},
        {"<dict><key>k</key><string>\x9d\x9d</string></dict>", std::nullopt},  // not UTF-8
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(signing::entitlementsFromPropertyList(head + c.body + "</plist>", &error), c.json)
            << c.body;
        // A refusal must give a reason and a success must give none. The string is new for each
        // case, so a message cannot carry over.
        EXPECT_EQ(error.empty(), c.json.has_value()) << c.body;
    }
    // Wrong in two ways: a space after the comma, and b before a. The accepted text further down
    // has sorted keys and no spaces.
    EXPECT_FALSE(signing::isCanonicalEntitlements(R"({"b":1, "a":2})"));
    EXPECT_FALSE(signing::isCanonicalEntitlements(std::string(40, '[') + std::string(40, ']')));
    EXPECT_TRUE(signing::isCanonicalEntitlements(R"({"a":2,"b":[1]})"));
}

}  // namespace
