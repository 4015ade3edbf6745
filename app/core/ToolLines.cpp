/*
 * Turns one line of a tool's output into a BridgeLine or a ManagerLine. Both parsers start from
 * Unknown, read the line as one JSON object and choose the kind by which members it has and of
 * what type, so a malformed line yields Unknown instead of an exception. Nothing is kept between
 * calls.
 */
#include "app/core/ToolLines.h"

#include <nlohmann/json.hpp>

namespace orvane::app {
namespace {

using nlohmann::json;

// With exceptions off, a syntax error comes back as a discarded value. Valid JSON such as `[1]` or
// `42` is refused too, since the callers look members up by key.
std::optional<json> object(QByteArrayView line) {
    json value = json::parse(line.begin(), line.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// False leaves *out as it was, so the caller's default stands; 1 or "true" does not count as a
// boolean.
bool boolMember(const json& o, const char* key, bool* out) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_boolean()) return false;
    *out = it->get<bool>();
    return true;
}

// Null when the member is absent or no string, which parseManagerLine tests with isNull().
QString stringMember(const json& o, const char* key) {
    const auto it = o.find(key);
    return it != o.end() && it->is_string() ? QString::fromStdString(it->get<std::string>())
                                            : QString();
}

}  // namespace

// The first of ack, error and ready that fits decides, and later members are not looked at.
// {"ack":7} gives Ack with 7, while {"ack":-1} stays Unknown because the number is not unsigned.
BridgeLine parseBridgeLine(QByteArrayView line) {
    BridgeLine out;
    const auto o = object(line);
    if (!o) return out;
    if (const auto ack = o->find("ack"); ack != o->end()) {
        if (ack->is_number_unsigned()) {
            out.kind = BridgeLine::Kind::Ack;
            out.ack = ack->get<std::uint64_t>();
        }
        return out;
    }
    if (const auto error = o->find("error"); error != o->end()) {
        if (error->is_string()) {
            out.kind = BridgeLine::Kind::Error;
            out.error = QString::fromStdString(error->get<std::string>());
        }
        return out;
    }
    bool ready = false;
    if (boolMember(*o, "ready", &ready)) {
        if (ready) out.kind = BridgeLine::Kind::Ready;
        return out;
    }
    // Both members are needed. With only one of them the kind stays Unknown although `installed`
    // may already be set, so read the kind first.
    if (boolMember(*o, "installed", &out.installed) && boolMember(*o, "writable", &out.writable)) {
        out.kind = BridgeLine::Kind::Status;
    }
    return out;
}

ManagerLine parseManagerLine(QByteArrayView line) {
    ManagerLine out;
    const auto o = object(line);
    if (!o) return out;
    const QString state = stringMember(*o, "state");
    if (state == QLatin1String("approval-required")) {
        out.kind = ManagerLine::Kind::ApprovalRequired;
    } else if (state == QLatin1String("completed")) {
        out.kind = ManagerLine::Kind::Completed;
    } else if (state == QLatin1String("reboot-required")) {
        out.kind = ManagerLine::Kind::RebootRequired;
    } else if (state == QLatin1String("failed")) {
        out.kind = ManagerLine::Kind::Failed;
        // A failure without an integer code is still Failed; `code` then stays empty, which
        // differs from a code of 0.
        if (const auto code = o->find("code"); code != o->end() && code->is_number_integer()) {
            out.code = code->get<std::int64_t>();
        }
        out.domain = stringMember(*o, "domain");
        out.reason = stringMember(*o, "reason");
    } else if (state.isNull() && o->contains("containingApp") && o->contains("version")) {
        out.kind = ManagerLine::Kind::Inspect;
        out.containingApp = stringMember(*o, "containingApp");
        out.version = stringMember(*o, "version");
        // The results are ignored on purpose: a missing flag reads as false.
        boolMember(*o, "applicationBundle", &out.applicationBundle);
        boolMember(*o, "extensionEmbedded", &out.extensionEmbedded);
    }
    return out;
}

}  // namespace orvane::app
