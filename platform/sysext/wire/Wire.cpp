// Encoding and strict decoding of the system-extension messages.
#include "hostos_sysext/Wire.h"

#include <initializer_list>
#include <nlohmann/json.hpp>

namespace hostos::sysext_wire {

namespace {

using nlohmann::json;

// Counted in bytes and inclusive: 4096 passes, 4097 is refused. Only decoding applies it;
// encodePayload writes longer text unchanged, and the reading side then refuses the message.
constexpr std::size_t kMaxText = 4096;    // a path or a domain
// Applied to each array separately, so 1024 pending entries and 1024 teams may arrive together.
constexpr std::size_t kMaxListed = 1024;  // entries of a pending list

// Equal counts plus a lookup of each name leave no room for an extra member, provided the names
// passed are distinct: {"action":0,"x":1} has two members against one and fails. An empty list
// accepts only {}. Callers must run this before indexing, because operator[] on a const json
// object requires the key to exist.
bool hasExactly(const json& object, std::initializer_list<const char*> members) {
    if (!object.is_object() || object.size() != members.size()) return false;
    for (const char* member : members) {
        if (!object.contains(member)) return false;
    }
    return true;
}

std::optional<std::string> text(const json& value, std::size_t maxSize = kMaxText) {
    if (!value.is_string()) return std::nullopt;
    // Taken by reference so that an over-long string is refused before it is copied.
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() > maxSize) return std::nullopt;
    return s;
}

// Accepts JSON integers only: 1.0, true and "1" all give none.
std::optional<std::int64_t> integer(const json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

json propertiesJSON(const ::sysext::ExtensionProperties& p) {
    return {{"bundleIdentifier", p.bundleIdentifier},
            {"bundleVersion", p.bundleVersion},
            {"bundleShortVersion", p.bundleShortVersion},
            {"path", p.path}};
}

// One bad member refuses the whole set. Empty strings pass, since text() limits only the type and
// the upper size.
std::optional<::sysext::ExtensionProperties> properties(const json& value) {
    if (!hasExactly(value, {"bundleIdentifier", "bundleVersion", "bundleShortVersion", "path"})) {
        return std::nullopt;
    }
    auto identifier = text(value["bundleIdentifier"]);
    auto version = text(value["bundleVersion"]);
    auto shortVersion = text(value["bundleShortVersion"]);
    auto path = text(value["path"]);
    if (!identifier || !version || !shortVersion || !path) return std::nullopt;
    // Filled by position, so this order must follow the member order of ExtensionProperties.
    return ::sysext::ExtensionProperties{*identifier, *version, *shortVersion, *path};
}

// Each listed case first fixes the exact member names, then checks types and ranges, and only then
// builds the body. The value may be any JSON at all; arrays, numbers and null fail in hasExactly
// because they are not objects.
std::optional<Body> decodeObject(std::uint32_t type, const json& m) {
    switch (type) {
        case kSubmit: {
            if (!hasExactly(m, {"kind", "identifier"})) return std::nullopt;
            const auto kind = text(m["kind"]);
            auto identifier = text(m["identifier"]);
            // The tests run left to right, so the identifier is dereferenced only once it is known
            // to exist. text() lets 4096 bytes through here; the identifier rule narrows that to
            // 255.
            if (!kind || !identifier || !isWellFormedIdentifier(*identifier)) return std::nullopt;
            if (*kind == "activate") {
                return Submit{::sysext::Request::Kind::Activation, std::move(*identifier)};
            }
            if (*kind == "deactivate") {
                return Submit{::sysext::Request::Kind::Deactivation, std::move(*identifier)};
            }
            return std::nullopt;
        }
        case kReplaceAnswer: {
            if (!hasExactly(m, {"action"})) return std::nullopt;
            const auto action = integer(m["action"]);
            // An empty optional compares unequal to both numbers, so a value that is no integer is
            // refused here too. The check must stay ahead of the cast, which would otherwise
            // produce an enum value outside the two known ones.
            if (action != 0 && action != 1) return std::nullopt;
            return ReplaceAnswer{static_cast<::sysext::ReplacementAction>(*action)};
        }
        case kListPending:
            if (!hasExactly(m, {})) return std::nullopt;
            return ListPending{};
        case kApprove: {
            if (!hasExactly(m, {"target"})) return std::nullopt;
            auto target = text(m["target"]);
            // A team and an extension identifier obey the same rule; nothing in the message says
            // which of the two the target is.
            if (!target || !isWellFormedIdentifier(*target)) return std::nullopt;
            return Approve{std::move(*target)};
        }
        case kReplaceQuestion: {
            if (!hasExactly(m, {"existing", "ext"})) return std::nullopt;
            auto existing = properties(m["existing"]);
            auto ext = properties(m["ext"]);
            if (!existing || !ext) return std::nullopt;
            return ReplaceQuestion{std::move(*existing), std::move(*ext)};
        }
        case kNeedsApproval:
            if (!hasExactly(m, {})) return std::nullopt;
            return NeedsApproval{};
        case kFinished: {
            if (!hasExactly(m, {"result"})) return std::nullopt;
            const auto result = integer(m["result"]);
            // Same pattern as for the action: none, 2 and -1 are all refused before the cast.
            if (result != 0 && result != 1) return std::nullopt;
            return Finished{static_cast<::sysext::RequestResult>(*result)};
        }
        case kFailed: {
            if (!hasExactly(m, {"code", "domain"})) return std::nullopt;
            const auto code = integer(m["code"]);
            auto domain = text(m["domain"], 255);
            if (!code || !domain) return std::nullopt;
            return Failed{*code, std::move(*domain)};
        }
        case kPendingList: {
            if (!hasExactly(m, {"pending", "approvedTeams"})) return std::nullopt;
            const json& pending = m["pending"];
            const json& teams = m["approvedTeams"];
            // Both sizes are checked before any entry is copied, which bounds the work a single
            // message can cause.
            if (!pending.is_array() || !teams.is_array() || pending.size() > kMaxListed ||
                teams.size() > kMaxListed) {
                return std::nullopt;
            }
            PendingList list;
            for (const json& entry : pending) {
                // A single malformed entry discards the whole list instead of being skipped, so a
                // caller never sees a shortened list.
                if (!hasExactly(entry, {"extension", "team", "pid"})) return std::nullopt;
                auto extension = text(entry["extension"], 255);
                auto team = text(entry["team"], 255);
                const auto pid = integer(entry["pid"]);
                if (!extension || !team || !pid) return std::nullopt;
                list.pending.push_back({std::move(*extension), std::move(*team), *pid});
            }
            for (const json& team : teams) {
                auto name = text(team, 255);
                if (!name) return std::nullopt;
                list.approvedTeams.push_back(std::move(*name));
            }
            return list;
        }
        case kApproveResult: {
            if (!hasExactly(m, {"released", "recorded"})) return std::nullopt;
            const auto released = integer(m["released"]);
            // The flag has to be a JSON boolean; 0 or 1 in its place is refused. Zero released is
            // a valid answer.
            if (!released || *released < 0 || !m["recorded"].is_boolean()) return std::nullopt;
            return ApproveResult{*released, m["recorded"].get<bool>()};
        }
        default:
            return std::nullopt;
    }
}

}  // namespace

// Refusing a leading dot rules out "." and "..", and the slash is not among the allowed
// characters. A dot further in is fine: "com.example.cam" passes, ".cam" and "a/b" do not.
bool isWellFormedIdentifier(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > 255 || identifier.front() == '.') return false;
    for (const char c : identifier) {
        // Spelled-out ranges keep the answer independent of the locale, and any byte of a
        // multi-byte UTF-8 character falls outside them.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::uint32_t typeOf(const Body& body) {
    // The position in the variant is the position in the table: Submit has index 0 and gives
    // 0x2001. The static assertions in Wire.h keep the two in step.
    return kTypeOrder[body.index()];
}

std::string encodePayload(const Body& body) {
    // The member names written in each branch must equal the ones decodeObject passes to
    // hasExactly for that type, or the other side refuses the message.
    const json object = std::visit(
        [](const auto& b) -> json {
            using T = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<T, Submit>) {
                return {{"kind",
                         b.kind == ::sysext::Request::Kind::Activation ? "activate" : "deactivate"},
                        {"identifier", b.identifier}};
            } else if constexpr (std::is_same_v<T, ReplaceAnswer>) {
                return {{"action", static_cast<std::int64_t>(b.action)}};
            } else if constexpr (std::is_same_v<T, Approve>) {
                return {{"target", b.target}};
            } else if constexpr (std::is_same_v<T, ReplaceQuestion>) {
                return {{"existing", propertiesJSON(b.existing)}, {"ext", propertiesJSON(b.ext)}};
            } else if constexpr (std::is_same_v<T, Finished>) {
                return {{"result", static_cast<std::int64_t>(b.result)}};
            } else if constexpr (std::is_same_v<T, Failed>) {
                return {{"code", b.code}, {"domain", b.domain}};
            } else if constexpr (std::is_same_v<T, PendingList>) {
                // Starts as an explicit array because a default json is null: an empty list must
                // encode as [], which is what decodeObject's is_array test expects.
                json pending = json::array();
                for (const auto& e : b.pending) {
                    pending.push_back(
                        {{"extension", e.extension}, {"team", e.team}, {"pid", e.pid}});
                }
                return {{"pending", pending}, {"approvedTeams", b.approvedTeams}};
            } else if constexpr (std::is_same_v<T, ApproveResult>) {
                return {{"released", b.released}, {"recorded", b.recorded}};
            } else {
                // ListPending and NeedsApproval end up here. A new message with members needs a
                // branch of its own above, because without one it would compile and be sent as {}.
                return json::object();
            }
        },
        body);
    // Replacement characters stand in for bytes that are not UTF-8 (a path read from disk), so
    // that encoding never fails.
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<Body> decode(std::uint32_t type, std::string_view payload) {
    // With exceptions turned off a syntax error comes back as a discarded value. Text left over
    // after the first JSON value counts as a syntax error as well.
    const json m = json::parse(payload.begin(), payload.end(), nullptr, false);
    if (m.is_discarded()) return std::nullopt;
    return decodeObject(type, m);
}

}  // namespace hostos::sysext_wire
