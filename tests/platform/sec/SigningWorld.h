// Test support for code signing: temporary folders, a set of roots and teams made once per test
// program, and signed, ad-hoc, unsigned and tampered copies of a real executable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace signingtest {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const;

  private:
    std::string path_;
};

// Identities made on first use and shared by the tests of one program:
//   trusted root "Trusted Root" with teams TEAMAAAAAA (the "own" team), TEAMBBBBBB (another trusted
//   team), TEAMEXPIRD (certificate expired), TEAMNOSIGN (certificate not for code signing);
//   untrusted root "Stranger Root" with a team that claims TEAMAAAAAA.
// anchors() holds the trusted root only; the constructor of SigningWorld points
// HOSTOS_TRUST_ANCHORS of this process (and so of its children) at it.
class SigningWorld {
  public:
    static SigningWorld& get();

    const std::string& anchors() const { return anchors_; }
    std::string team(std::string_view name) const;  // identity folder of a team above
    std::string strangerTeam() const;               // the untrusted root's TEAMAAAAAA
    std::string trustedRoot() const;
    std::string strangerRoot() const;

  private:
    SigningWorld();
    TempDir dir_;
    std::string anchors_;
};

inline constexpr std::string_view kOwnTeam = "TEAMAAAAAA";
inline constexpr std::string_view kOtherTeam = "TEAMBBBBBB";
inline constexpr std::string_view kExpiredTeam = "TEAMEXPIRD";
inline constexpr std::string_view kNoCodeSigningTeam = "TEAMNOSIGN";

// Copies `from` to `to` (mode 0755).
void copyFile(const std::string& from, const std::string& to);
// Signs `path` in place with a team identity folder (empty: ad hoc); fails the test on error.
void signWith(const std::string& path, const std::string& identityDir, std::string_view identifier,
              std::string_view entitlementsJSON = "{}", bool hardened = true);
// Adds `delta` to the byte at `offset` (negative: from the end of the file).
void changeByte(const std::string& path, std::int64_t offset, int delta = 1);
void appendBytes(const std::string& path, std::string_view bytes);
// Cuts a signed file back to its unsigned bytes.
void stripSignature(const std::string& path);
// Adds every *.pem file of `fromDir` to the test anchors (for roots made outside the tests).
void trustAnchorsOf(const std::string& fromDir);
std::uint64_t fileSize(const std::string& path);
// Until the last change of `path` lies before the coarse clock's current tick (at most one tick):
// from then on what the platform reads of it may be remembered.
void letSettle(const std::string& path);
// Holds the coarse clock that decides what may be remembered still at the tick in which `path` last
// changed, until destroyed: every check meanwhile runs within that tick, however long it takes.
class HeldTick {
  public:
    explicit HeldTick(const std::string& path);
    ~HeldTick();
    HeldTick(const HeldTick&) = delete;
    HeldTick& operator=(const HeldTick&) = delete;
};
// The length of the signature blob plus trailer at the end of a signed file (0 when unsigned).
std::uint64_t signatureSize(const std::string& path);

}  // namespace signingtest
