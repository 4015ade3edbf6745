// The system-extension messages between clients (requests, hostos-approve) and the daemon's
// system-extension service: types 0x2000-0x2FFF of the daemon protocol, each payload one JSON
// object whose members are exactly those listed, of exactly those types.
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
#include <variant>
#include <vector>

#include "hostos/sysext.h"

namespace hostos::sysext_wire {

enum Type : std::uint32_t {
    kSubmit = 0x2001,
    kReplaceAnswer = 0x2002,
    kListPending = 0x2010,
    kApprove = 0x2011,
    kReplaceQuestion = 0x2101,
    kNeedsApproval = 0x2102,
    kFinished = 0x2103,
    kFailed = 0x2104,
    kPendingList = 0x2110,
    kApproveResult = 0x2111,
};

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

// The message type and JSON payload of a body.
std::uint32_t typeOf(const Body& body);
std::string encodePayload(const Body& body);

// Strict decoding: a type outside the list, a payload that is not one JSON object, a missing,
// extra or mistyped member, a value outside its range or an identifier that is not well formed
// gives none.
std::optional<Body> decode(std::uint32_t type, std::string_view payload);

}  // namespace hostos::sysext_wire
