// Code signing: look up the running code of a process, validate its signature strictly, read its
// signing information. Signatures are made with OpenSSL by the platform's signing tool; a team
// identity is a key with an X.509 certificate naming the team identifier, issued by a root that the
// platform trusts (the trust anchors are a platform setting, see docs/platform.md).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "hostos/cf.h"

namespace sec {

using OSStatus = std::int32_t;
using CSFlags = std::uint32_t;
inline constexpr CSFlags kSecCSDefaultFlags = 0;
inline constexpr CSFlags kSecCSSigningInformation = 1u << 1;
inline constexpr CSFlags kSecCSStrictValidate = 1u << 4;

// Statuses (errSec* values).
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecCSUnsigned = -67062;
inline constexpr OSStatus errSecCSSignatureFailed = -67061;
inline constexpr OSStatus errSecCSSignatureInvalid = -67054;
inline constexpr OSStatus errSecCSNoSuchCode = -67065;
inline constexpr OSStatus errSecCSGuestInvalid = -67063;  // the guest's process is being traced
inline constexpr OSStatus errSecCSBadResource = -67054 - 1;
inline constexpr OSStatus errSecCSReqFailed = -67050;
inline constexpr OSStatus errSecCSUntrusted = -67048;  // chain does not reach a trusted anchor
inline constexpr OSStatus errSecCSInternalError = -67072;

// Guest attribute keys.
inline constexpr std::string_view kSecGuestAttributePid = "pid";

// Signing-information keys.
inline constexpr std::string_view kSecCodeInfoIdentifier = "identifier";
inline constexpr std::string_view kSecCodeInfoTeamIdentifier = "teamid";
inline constexpr std::string_view kSecCodeInfoFlags = "flags";
inline constexpr std::string_view kSecCodeInfoEntitlementsDict = "entitlements-dict";
inline constexpr std::string_view kSecCodeInfoMainExecutable = "main-executable";

// Code-signature flags.
inline constexpr std::uint32_t kSecCodeSignatureAdhoc = 0x0002;
inline constexpr std::uint32_t kSecCodeSignatureRuntime = 0x10000;  // hardened runtime

class CodeObject;
// A running code object (SecCodeRef). Releasing the last handle closes what it holds.
using Code = std::shared_ptr<CodeObject>;

// The running code of a process. host must be none (the platform is the root of trust); attributes
// hold kSecGuestAttributePid. The executable is the one that process is running (opened through the
// process itself, not a path it names); a process that is gone or unreadable gives a non-zero
// status.
OSStatus codeCopyGuestWithAttributes(const Code& host, const cf::Dictionary* attributes,
                                     CSFlags flags, Code* guest);
// 0 when the code's signature is intact and valid. Validation is always strict
// (kSecCSStrictValidate is accepted and changes nothing): any changed byte, trailing or unknown
// data, a malformed signature, a team certificate that is not for code signing or whose chain does
// not reach a trusted anchor, or a guest whose process has ended gives a non-zero status; so does a
// guest that another process than the caller traces (errSecCSGuestInvalid): a tracer decides what
// it runs, whatever its signature says. The anchors are read afresh on every call. requirement must
// be null; flags other than kSecCSStrictValidate give errSecParam.
OSStatus codeCheckValidity(const Code& code, CSFlags flags, const void* requirement);
// The calling process's own running code (its executable, opened through /proc/self/exe).
OSStatus codeCopySelf(CSFlags flags, Code* self);
// The signing information: kSecCodeInfoMainExecutable always; for signed code also the identifier,
// flags, entitlements (arrays left out) and, for team signatures only, the team identifier from the
// team certificate. Reading it does not validate the signature; unsigned code gives status 0 with
// the main executable alone, a malformed signature errSecCSSignatureInvalid.
OSStatus codeCopySigningInformation(const Code& code, CSFlags flags, cf::Dictionary* information);

}  // namespace sec
