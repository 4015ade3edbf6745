// What the platform remembers of the executables it has read, for as long as each file is provably
// unchanged, so that checking a known writer again costs neither hashing its whole file nor parsing
// its signature.
//
// A file is known by its identity and times: the same device and inode, size, modification and
// change times, which any write, truncation, rename over it or re-signing alters. A file whose last
// change is not older than the current tick of the kernel's coarse clock when the reading starts
// is not remembered, since a write in that same tick could leave its times as they were; nor is one
// whose times differ after the reading from before it.
#pragma once

#include <time.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sec/OpenSSLHandles.h"
#include "sec/SignatureFormat.h"

namespace hostos::signing {

// The SHA-256 of the first `length` bytes of the file open at fd, as digestOfPrefix gives it;
// remembered only when it equals `expected` (the digest the file's signature seals). Any thread.
std::optional<Digest> codeDigest(int fd, std::uint64_t length, const Digest& expected);

// A file's signature as readSignature gives it, with its certificates decoded once (decoding one is
// the dearest step of checking a signature that is already known).
struct KnownSignature {
    FileSignature file;
    // file.contents.certificates decoded, leaf first, a null for one that does not decode; empty
    // unless the file is signed by a team.
    std::vector<X509Ptr> certificates;
};

// What is known of the signature of the file at fd; remembered only when the file is signed. The
// certificates are shared: they may be used from any thread but not modified. Any thread.
std::shared_ptr<const KnownSignature> signatureOf(int fd);

// Yes when `changed`, a file's change time, lies before the current tick of the kernel's coarse
// clock, which stamps file times: any later change then gets a later change time. Only what is read
// of a file after that may be remembered.
bool changedBeforeThisTick(const timespec& changed);

// Stands `clock` in for the kernel's coarse clock in changedBeforeThisTick (nullptr: the kernel's
// again), so that a test can hold one tick still for as long as its checks take, which a real tick
// of a few milliseconds does not allow under a sanitizer or a loaded machine. Set only while no
// check runs.
void setCoarseClockForTesting(void (*clock)(timespec* now));

// How many files were hashed in full, and how many signatures read, so far (a test's view of the
// memory at work).
std::uint64_t digestsComputed();
std::uint64_t signaturesRead();

}  // namespace hostos::signing
