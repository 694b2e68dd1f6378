/*
 * Tests ControlMessage's case catalog and its value behaviour. A table written separately from the
 * case list must match it row by row in name, direction and index. caseIndex must match whole
 * names only. is and as give typed access to the active alternative. Equality compares the case
 * first and then the payload, using double and canonical-text rules.
 */
#include "kit/protocol/ControlMessage.h"

#include <gtest/gtest.h>
#include <limits>
#include <set>
#include <string>
#include <type_traits>

namespace zelto {
namespace {

using M = ControlMessage;
using D = ControlMessage::Direction;

// Short names keep the catalog rows below on one line each.
constexpr D toHost = D::clientToHost;
constexpr D toClient = D::hostToClient;
constexpr D both = D::both;

// One expected catalog entry: the wire name and the sending direction.
struct CatalogRow {
    const char* name;
    D direction;
};

// The catalog as the client knows it, in declaration order, written out independently of the case
// list so that a misspelt name or a wrong direction there shows up here.
constexpr CatalogRow kCatalog[] = {
    {"hello", toHost},
    {"helloAck", toClient},
    {"pairRequest", toHost},
    {"pairResponse", toClient},
    {"requestHostState", toHost},
    {"hostState", toClient},
    {"metrics", toClient},
    {"requestNetworkStatus", toHost},
    {"networkStatus", toClient},
    {"echoRequest", toHost},
    {"echoReply", toClient},
    {"startStream", toHost},
    {"streamStarted", toClient},
    {"stopStream", toHost},
    {"updateStream", toHost},
    {"requestKeyframe", toHost},
    {"screenInfo", toHost},
    {"fitToScreen", toHost},
    {"fitState", toClient},
    {"windowScale", toHost},
    {"audioControl", both},
    {"audioConfig", toClient},
    {"insertText", toHost},
    {"clipboard", both},
    {"requestClipboard", toHost},
    {"launchApp", toHost},
    {"requestAgentList", toHost},
    {"agentList", toClient},
    {"agentEvent", toClient},
    {"agentCommand", toHost},
    {"requestServiceList", toHost},
    {"serviceList", toClient},
    {"requestAgentCatalog", toHost},
    {"agentCatalog", toClient},
    {"saveAgentCatalogEntry", toHost},
    {"deleteAgentCatalogEntry", toHost},
    {"launchCatalogEntry", toHost},
    {"requestExternalAgents", toHost},
    {"externalAgentList", toClient},
    {"adoptExternalAgent", toHost},
    {"addCustomService", toHost},
    {"removeCustomService", toHost},
    {"setGUIAgentBundles", toHost},
    {"requestGUIAgentBundles", toHost},
    {"guiAgentBundles", toClient},
    {"fileOffer", both},
    {"fileAccept", toClient},
    {"fileDone", both},
    {"requestDirectory", toHost},
    {"directoryListing", toClient},
    {"requestFile", toHost},
    {"videoTransport", toHost},
    {"sessionClosed", toClient},
    {"systemCommand", toHost},
    {"requestUserList", toHost},
    {"userList", toClient},
    {"switchUser", toHost},
    {"userSwitchResult", toClient},
    {"unlockSession", toHost},
    {"verifyCredentials", toHost},
    {"credentialResult", toClient},
    {"error", toClient},
    {"bye", both},
};

// The static_assert pins the table at 63 rows at compile time, and the runtime check compares that
// count with kCaseCount. For each row, caseIndex must return the row's position. The set size of
// 63 proves that no name repeats.
TEST(ControlMessageCatalog, NamesAndDirectionsMatchTheCatalog) {
    static_assert(std::size(kCatalog) == 63);
    ASSERT_EQ(M::kCaseCount, std::size(kCatalog));
    for (std::size_t i = 0; i < M::kCaseCount; ++i) {
        EXPECT_EQ(M::kCaseNames[i], kCatalog[i].name) << i;
        EXPECT_EQ(M::kCaseDirections[i], kCatalog[i].direction) << kCatalog[i].name;
        EXPECT_EQ(M::caseIndex(kCatalog[i].name), i);
    }
    EXPECT_EQ(std::set<std::string_view>(M::kCaseNames.begin(), M::kCaseNames.end()).size(), 63u);
}

TEST(ControlMessageCatalog, CaseIndexComparesWholeNamesExactly) {
    // Rejects a different case of a letter, a prefix, an extra letter, the empty name, a name from
    // no catalog, the unlabelled payload key and a trailing space.
    for (const char* unknown : {"Bye", "by", "byee", "", "ping", "_0", "hello "})
        EXPECT_EQ(M::caseIndex(unknown), std::nullopt) << unknown;
}

TEST(ControlMessageCatalog, ACaseKnowsItsNameAndDirection) {
    const ControlMessage bye = M::Bye{};
    EXPECT_EQ(bye.name(), "bye");
    EXPECT_EQ(bye.direction(), both);
    // A case sent in both directions still counts as for the host.
    EXPECT_TRUE(bye.isForHost());

    const ControlMessage ack = M::HelloAck{};
    EXPECT_EQ(ack.name(), "helloAck");
    EXPECT_EQ(ack.direction(), toClient);
    EXPECT_FALSE(ack.isForHost());

    const ControlMessage stop = M::StopStream{7};
    EXPECT_EQ(stop.name(), "stopStream");
    EXPECT_TRUE(stop.isForHost());
    // index() is the position in the catalog, the same number caseIndex gives for that name.
    EXPECT_EQ(stop.index(), *M::caseIndex("stopStream"));
}

TEST(ControlMessageCatalog, BuildAndInspect) {
    ControlMessage m = M::ScreenInfo{.streamID = 1, .pointsWide = 390, .pointsHigh = 844};
    ASSERT_TRUE(m.is<M::ScreenInfo>());
    EXPECT_FALSE(m.is<M::StopStream>());
    // as returns null for any case other than the active one instead of throwing.
    EXPECT_EQ(m.as<M::StopStream>(), nullptr);
    ASSERT_NE(m.as<M::ScreenInfo>(), nullptr);
    EXPECT_EQ(m.as<M::ScreenInfo>()->pointsHigh, 844);
    // as returns a pointer into the stored alternative, so writing through it changes the message
    // itself, as std::get_if on value confirms.
    m.as<M::ScreenInfo>()->pointsHigh = 800;
    EXPECT_EQ(std::get_if<M::ScreenInfo>(&m.value)->pointsHigh, 800);

    const ControlMessage text = M::InsertText{"hi"};
    EXPECT_EQ(text.as<M::InsertText>()->payload, "hi");

    // A record and a case of the same short name are different types.
    const ControlMessage hello = M::Hello{Hello{4, DeviceInfo{}, std::nullopt}};
    EXPECT_EQ(hello.as<M::Hello>()->payload.protocolVersion, 4u);
    // M::Hello is the case that wraps the Hello record; the record alone is not a case and cannot
    // build a message.
    static_assert(M::isCase<M::Hello> && !M::isCase<Hello>);
    static_assert(!std::is_constructible_v<ControlMessage, Hello>);
}

TEST(ControlMessageEquality, ByCaseAndPayload) {
    EXPECT_EQ(ControlMessage(M::Bye{}), ControlMessage(M::Bye{}));
    EXPECT_NE(ControlMessage(M::Bye{}), ControlMessage(M::RequestUserList{}));
    // 0.0 and -0.0 compare equal, as in ordinary double comparison.
    EXPECT_EQ(ControlMessage(M::ScreenInfo{1, 0.0, 2}), ControlMessage(M::ScreenInfo{1, -0.0, 2}));
    EXPECT_NE(ControlMessage(M::ScreenInfo{1, 3, 2}), ControlMessage(M::ScreenInfo{1, 3, 2.5}));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const ControlMessage withNaN = M::WindowScale{1, nan};
    // A NaN payload makes a message unequal even to itself, because the doubles are compared by
    // value.
    EXPECT_NE(withNaN, withNaN);
    // Texts compare by canonical equivalence, as everywhere in the records.
    EXPECT_EQ(ControlMessage(M::InsertText{"\xC3\xA9"}),
              ControlMessage(M::InsertText{"e\xCC\x81"}));
    // Identical probes under the request and reply cases still differ.
    EXPECT_NE(ControlMessage(M::EchoRequest{EchoProbe{1, 2, {}}}),
              ControlMessage(M::EchoReply{EchoProbe{1, 2, {}}}));
}

} // namespace
} // namespace zelto
