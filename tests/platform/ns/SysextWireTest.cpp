// The system-extension messages: every body reads back as written, and anything that is not
// exactly a listed message is refused.
#include <gtest/gtest.h>

#include "hostos_sysext/Wire.h"

namespace {

using namespace hostos::sysext_wire;

// Exercises the message codec from both ends, without a connection. The first test takes samples
// of ten bodies, encodes each, decodes the payload under the type that typeOf gives and compares
// the outcome. The second hands hand-written pairs of type and payload to decode and expects an
// empty result. The type number travels apart from the payload, so the two have to fit together
// for a message to be accepted.
TEST(SysextWireTest, EveryMessageReadsBackAsWritten) {
    // The path holds quotes and a newline, so the round trip also shows that text is escaped and
    // restored.
    const ::sysext::ExtensionProperties existing{"com.example.ext", "1", "1.0", "/store/\"x\"\n"};
    const ::sysext::ExtensionProperties ext{"com.example.ext", "2", "2.0", "/app/ext"};
    const Body bodies[] = {
        Submit{::sysext::Request::Kind::Deactivation, "com.example.ext"},
        ReplaceAnswer{::sysext::ReplacementAction::Replace},
        ListPending{},
        Approve{"TEAMAAAAAA"},
        ReplaceQuestion{existing, ext},
        NeedsApproval{},
        Finished{::sysext::RequestResult::WillCompleteAfterReboot},
        Failed{8, "OSSystemExtensionErrorDomain"},
        PendingList{{{"com.example.ext", "TEAMAAAAAA", 42}}, {"TEAMBBBBBB"}},
        ApproveResult{2, true},
    };
    for (const Body& body : bodies) {
        const auto back = decode(typeOf(body), encodePayload(body));
        ASSERT_TRUE(back) << encodePayload(body);
        // The byte comparison below could not tell apart two body types that happen to have the
        // same payload text, so the alternative is compared first.
        ASSERT_EQ(back->index(), body.index());
        // Written again, the decoded body gives the same bytes.
        EXPECT_EQ(encodePayload(*back), encodePayload(body));
    }
}

TEST(SysextWireTest, RefusesAnythingButAListedMessage) {
    // Numbers are taken strictly: as an action, 1.0, true and -1 are refused just as 2 is.
    // Identifiers are refused when empty, with a slash, a space or a leading dot, and text after a
    // complete object spoils the whole payload.
    const std::pair<std::uint32_t, const char*> cases[] = {
        {kSubmit, ""},
        {kSubmit, "not json"},
        {kSubmit, R"([1,2])"},
        {kSubmit, R"({"kind":"activate"})"},
        {kSubmit, R"({"kind":"activate","identifier":"a.b","extra":1})"},
        {kSubmit, R"({"kind":"install","identifier":"a.b"})"},
        {kSubmit, R"({"kind":"activate","identifier":7})"},
        {kSubmit, R"({"kind":"activate","identifier":""})"},
        {kSubmit, R"({"kind":"activate","identifier":"../../etc"})"},
        {kSubmit, R"({"kind":"activate","identifier":"a/b"})"},
        {kSubmit, R"({"kind":"activate","identifier":".hidden"})"},
        {kSubmit, R"({"kind":"activate","identifier":"a b"})"},
        {kSubmit, R"({"kind":"activate","identifier":"a.b"} trailing)"},
        {kReplaceAnswer, R"({"action":2})"},
        {kReplaceAnswer, R"({"action":true})"},
        {kReplaceAnswer, R"({"action":1.0})"},
        {kReplaceAnswer, R"({"action":-1})"},
        {kListPending, R"({"all":true})"},
        {kApprove, R"({"target":"x/y"})"},
        {kFinished, R"({"result":2})"},
        {kFailed, R"({"code":"8","domain":"d"})"},
        {kReplaceQuestion, R"({"existing":{},"ext":{}})"},
        {kPendingList, R"({"pending":[{"extension":"e","team":"t"}],"approvedTeams":[]})"},
        {kApproveResult, R"({"released":-1,"recorded":false})"},
        {0x2fff, "{}"},
        {0x1001, "{}"},
    };
    for (const auto& [type, payload] : cases) {
        EXPECT_FALSE(decode(type, payload)) << std::hex << type << " " << payload;
    }
}

}  // namespace
