// Entitlements of a signature: read from an XML property list, kept as canonical JSON text inside
// the signature, and given out as a platform dictionary.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "hostos/cf.h"

namespace hostos::signing {

// The property list's root dictionary as canonical JSON (keys sorted, no white space, ASCII with
// \u escapes). Values: dict, array, string, integer, real, true, false; anything else (data, date,
// duplicate keys, malformed XML, nesting deeper than 32) gives none and says why in `error`.
std::optional<std::string> entitlementsFromPropertyList(std::string_view xml, std::string* error);

// The canonical form of a JSON object text; none when it is not a JSON object.
std::optional<std::string> canonicalEntitlements(std::string_view json);
// Yes when the text is exactly the canonical form of a JSON object nested at most 32 deep.
bool isCanonicalEntitlements(std::string_view text);

// Sets string entries (replacing earlier values) in canonical entitlements; canonical again.
std::string withStringEntitlements(std::string_view canonical,
                                   const std::map<std::string, std::string>& entries);

// The platform dictionary form. Arrays are left out: a platform dictionary cannot hold them.
cf::Dictionary entitlementsDictionary(std::string_view canonical);

}  // namespace hostos::signing
