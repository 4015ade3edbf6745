// The system-extension messages between clients (requests, hostos-approve) and the daemon's
// system-extension service: the system-extension range of the daemon protocol
// (proto::kSystemExtensionRange), each payload one JSON object whose members are exactly those
// listed, of exactly those types. HOSTOS_SYSEXT_MESSAGES is the one list of them.
//
// A request runs on a connection of its own, opened for it by the client:
//   client  -> Submit            {"kind":"activate"|"deactivate","identifier":ID}
//   service -> ReplaceQuestion   {"existing":PROPS,"ext":PROPS}    answered by
//   client  -> ReplaceAnswer     {"action":0|1}                     (Cancel, Replace)
//   service -> NeedsApproval     {}                                 (any number of times)
//   service -> Finished          {"result":0|1}                     last message
//   service -> Failed            {"code":INT,"domain":STRING}       last message
// PROPS is {"bundleIdentifier":S,"bundleVersion":S,"bundleShortVersion":S,"path":S}.
//
// hostos-approve, on a connection of its own:
//   client  -> ListPending       {}
//   service -> PendingList       {"pending":[{"extension":S,"team":S,"pid":INT},...],
//                                 "approvedTeams":[S,...]}
//   client  -> Approve           {"target":S}        a team identifier or an extension identifier
//   service -> ApproveResult     {"released":INT,"recorded":BOOL}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "hostos/sysext.h"
#include "hostos_ipc/Messages.h"

namespace hostos::sysext_wire {

namespace proto = hostos::ipc::proto;

// name, number, direction (a client is a requester or hostos-approve; the daemon is the service),
// identity (proto::Identity: a request and its answer to a replacement rest on the requester's
// signature; hostos-approve's on its uid alone)
#define HOSTOS_SYSEXT_MESSAGES(X)                      \
    X(Submit, 0x2001, ClientToDaemon, Code)            \
    X(ReplaceAnswer, 0x2002, ClientToDaemon, Code)     \
    X(ListPending, 0x2010, ClientToDaemon, Sender)     \
    X(Approve, 0x2011, ClientToDaemon, Sender)         \
    X(ReplaceQuestion, 0x2101, DaemonToClient, Sender) \
    X(NeedsApproval, 0x2102, DaemonToClient, Sender)   \
    X(Finished, 0x2103, DaemonToClient, Sender)        \
    X(Failed, 0x2104, DaemonToClient, Sender)          \
    X(PendingList, 0x2110, DaemonToClient, Sender)     \
    X(ApproveResult, 0x2111, DaemonToClient, Sender)

enum Type : std::uint32_t {
#define HOSTOS_SYSEXT_TYPE(name, number, direction, identity) k##name = number,
    HOSTOS_SYSEXT_MESSAGES(HOSTOS_SYSEXT_TYPE)
#undef HOSTOS_SYSEXT_TYPE
};

// Who sends a message of this number; none outside the list.
constexpr std::optional<proto::Direction> directionOf(std::uint32_t type) {
#define HOSTOS_SYSEXT_DIRECTION(name, number, direction, identity) \
    if (type == number) return proto::Direction::direction;
    HOSTOS_SYSEXT_MESSAGES(HOSTOS_SYSEXT_DIRECTION)
#undef HOSTOS_SYSEXT_DIRECTION
    return std::nullopt;
}

#define HOSTOS_SYSEXT_IN_RANGE(name, number, direction, identity)                           \
    static_assert(proto::kSystemExtensionRange.contains(std::uint32_t(number)),             \
                  #name " lies outside the system-extension range");                        \
    static_assert(proto::Identity::identity == proto::Identity::Sender ||                   \
                      proto::toDaemon(proto::Direction::direction),                         \
                  #name                                                                     \
                  ": only what a client sends the service has an answer that rests on its " \
                  "code");
HOSTOS_SYSEXT_MESSAGES(HOSTOS_SYSEXT_IN_RANGE)
#undef HOSTOS_SYSEXT_IN_RANGE

// Whether the service's answer to a message of this number rests on its sender's code
// (proto::Identity::Code; see proto::restsOnCode); false outside the list.
constexpr bool restsOnCode(std::uint32_t type) {
#define HOSTOS_SYSEXT_CODE(name, number, direction, identity) \
    if (type == number) return proto::Identity::identity == proto::Identity::Code;
    HOSTOS_SYSEXT_MESSAGES(HOSTOS_SYSEXT_CODE)
#undef HOSTOS_SYSEXT_CODE
    return false;
}

// Identifiers travel only in a safe form, so that one never names another folder: 1 to 255 of
// A-Z a-z 0-9 . - _, not starting with a dot.
bool isWellFormedIdentifier(std::string_view identifier);

struct Submit {
    ::sysext::Request::Kind kind = ::sysext::Request::Kind::Activation;
    std::string identifier;
};
struct ReplaceAnswer {
    ::sysext::ReplacementAction action = ::sysext::ReplacementAction::Cancel;
};
struct ListPending {};
struct Approve {
    std::string target;
};
struct ReplaceQuestion {
    ::sysext::ExtensionProperties existing;
    ::sysext::ExtensionProperties ext;
};
struct NeedsApproval {};
struct Finished {
    ::sysext::RequestResult result = ::sysext::RequestResult::Completed;
};
struct Failed {
    std::int64_t code = 0;
    std::string domain;
};
struct PendingEntry {
    std::string extension;
    std::string team;
    std::int64_t pid = 0;
};
struct PendingList {
    std::vector<PendingEntry> pending;
    std::vector<std::string> approvedTeams;
};
struct ApproveResult {
    std::int64_t released = 0;
    bool recorded = false;
};

using Body = std::variant<Submit, ReplaceAnswer, ListPending, Approve, ReplaceQuestion,
                          NeedsApproval, Finished, Failed, PendingList, ApproveResult>;

// Body's alternatives follow the list's order, which is how typeOf finds a body's number.
inline constexpr Type kTypeOrder[] = {
#define HOSTOS_SYSEXT_ORDER(name, number, direction, identity) k##name,
    HOSTOS_SYSEXT_MESSAGES(HOSTOS_SYSEXT_ORDER)
#undef HOSTOS_SYSEXT_ORDER
};
constexpr std::size_t listIndex(Type t) {
    std::size_t i = 0;
    while (i < std::size(kTypeOrder) && kTypeOrder[i] != t) ++i;
    return i;
}
static_assert(std::size(kTypeOrder) == std::variant_size_v<Body>);
#define HOSTOS_SYSEXT_BODY_AT(name, number, direction, identity)                              \
    static_assert(std::is_same_v<std::variant_alternative_t<listIndex(k##name), Body>, name>, \
                  #name " is not where the list puts it in Body");
HOSTOS_SYSEXT_MESSAGES(HOSTOS_SYSEXT_BODY_AT)
#undef HOSTOS_SYSEXT_BODY_AT

// The message type and JSON payload of a body.
std::uint32_t typeOf(const Body& body);
std::string encodePayload(const Body& body);

// Strict decoding: a type outside the list, a payload that is not one JSON object, a missing,
// extra or mistyped member, a value outside its range or an identifier that is not well formed
// gives none.
std::optional<Body> decode(std::uint32_t type, std::string_view payload);

}  // namespace hostos::sysext_wire
