// The code digests of executables the platform has verified, remembered while each file is
// provably unchanged, so that checking a known writer again costs no hashing of its whole file.
#pragma once

#include <cstdint>
#include <optional>

#include "sec/SignatureFormat.h"

namespace hostos::signing {

// The SHA-256 of the first `length` bytes of the file open at fd, as digestOfPrefix gives it. When
// it equals `expected` (the digest the file's signature seals), it is remembered for this very file
// as long as the file is unchanged: the same device and inode, size, modification and change times,
// which any write, truncation, rename over it or re-signing alters. A file whose last change is not
// older than the current tick of the kernel's coarse clock when the reading starts is not
// remembered, since a write in that same tick could leave its times as they were. Any thread.
std::optional<Digest> codeDigest(int fd, std::uint64_t length, const Digest& expected);

// How many files were hashed in full so far (a test's view of the memory at work).
std::uint64_t digestsComputed();

}  // namespace hostos::signing
