// NSJSONSerialization dataWithJSONObject: dictionaries to JSON text through nlohmann::json.
#include <cmath>
#include <nlohmann/json.hpp>

#include "hostos/ns.h"

namespace ns {

namespace {

// NSCocoaErrorDomain's code for an object that cannot be written.
constexpr std::int64_t kWriteInvalidError = 3851;

// Builds the JSON value; false for what JSON cannot hold (a non-finite real, a missing dictionary).
bool toJSON(const cf::Dictionary& dictionary, nlohmann::json& out, int depth) {
    // Nested dictionaries are shared pointers and could form a cycle only through a bug; a bound
    // keeps such a bug from overflowing the stack.
    if (depth > 512) return false;
    out = nlohmann::json::object();
    for (const auto& [key, value] : dictionary.entries) {
        nlohmann::json& member = out[key];
        const bool ok = std::visit(
            [&](const auto& v) -> bool {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                              std::is_same_v<T, std::string>) {
                    member = v;
                    return true;
                } else if constexpr (std::is_same_v<T, double>) {
                    if (!std::isfinite(v)) return false;
                    member = v;
                    return true;
                } else {
                    return v != nullptr && toJSON(*v, member, depth + 1);
                }
            },
            value);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> dataWithJSONObject(const cf::Dictionary& object, unsigned options,
                                              Error* error) {
    const auto fail = [&]() -> std::optional<std::string> {
        if (error != nullptr) *error = Error{kWriteInvalidError, "NSCocoaErrorDomain"};
        return std::nullopt;
    };
    nlohmann::json json;
    if (!toJSON(object, json, 0)) return fail();
    try {
        // dump escapes quotes, backslashes and control characters; text that is not valid UTF-8
        // is refused rather than passed on.
        return json.dump((options & JSONWritingPrettyPrinted) != 0 ? 2 : -1);
    } catch (const nlohmann::json::exception&) {
        return fail();
    }
}

}  // namespace ns
