// What an authenticated client's control messages and input events do, against recording fakes,
// over a real loopback connection.
#include "host/runtime/ClientConnection.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>

#include "host/runtime/ClientInput.h"
#include "kit/protocol/ControlCoder.h"
#include "tests/host/runtime/ConnectionHarness.h"
#include "tests/host/runtime/RoutingRows.h"
#include "tests/support/LogCapture.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using test::CallRecorder;
using test::ConnectionHarness;
using test::Peer;
using M = ControlMessage;

// Members are built in declaration order and destroyed in reverse, so the log capture comes first
// and goes last, the bundle exists before the harness that takes it, and the peer is torn down
// before both; reordering these fields would break that.
class DispatchTest : public ::testing::Test {
protected:
    // By default broadcasts are recorded into bundle.broadcasts; the derived fixture at the end
    // passes absent to build services that have no way to announce to every client.
    explicit DispatchTest(
        test::FakeServiceBundle::Broadcast broadcast = test::FakeServiceBundle::Broadcast::recorded)
        : bundle(broadcast) {}

    // Each test starts with one connected peer that has passed authentication; an ASSERT failure
    // inside SetUp keeps the test body from running at all.
    void SetUp() override {
        peer = harness.connect();
        ASSERT_TRUE(harness.authenticate(peer));
    }

    // Input travels as a raw input frame holding the event's own encoding, not as a control
    // message, so it takes a different path from everything sent with sendControl.
    void sendInput(const InputEvent& event) { peer->sendFrame(FrameType::input, event.encoded()); }
    // Waits until everything sent so far has been handled (the echo is answered after it).
    void sync() {
        // The counter is static, so it keeps rising across calls and across tests in this process,
        // and each probe carries a new number.
        static std::uint32_t seq = 1000;
        peer->sendControl(M::EchoRequest{EchoProbe{++seq, 0, {}}});
        // The next control message must be the echo reply; anything still unread before it fails
        // here, which is why tests read every expected reply before calling sync.
        auto reply = peer->readControl();
        ASSERT_TRUE(reply && reply->is<M::EchoReply>()) << (reply ? reply->name() : "nothing");
    }
    // Only the id is set; the other two fields are default-built, which is all these tests need to
    // open, restart or count streams.
    StartStream start(std::uint32_t id) { return StartStream{id, {}, {}}; }

    // Verbose, so every line the connection can write is checked for secrets. Installed before the
    // connection and removed after it has closed, so the sink never changes under a logging thread.
    test::LogCapture log{true};
    test::FakeServiceBundle bundle;
    ConnectionHarness harness{bundle};
    Peer peer;
};

// One row per client message: the call the service receives and the reply case, if any.
TEST_F(DispatchTest, EachMessageReachesItsService) {
    // A fixed id keeps the expected call strings built from it, such as the handleDone text,
    // predictable.
    const Uuid id = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // Each row gives a name, a message, the recorder that should see it, the expected call string
    // and the expected reply name; a null recorder or empty reply skips that check.
    auto rows = test::routingRows(bundle, id);
    // The connection's own file engine takes the file messages (checked below).
    rows.push_back({"fileOffer", M::FileOffer{FileOffer{id, "a.txt", 3}}, nullptr, "", ""});
    // The two file rows name no recorder and no reply, so the loop only sends them and checks for
    // silence; their effect is checked on the transfer engine afterwards.
    rows.push_back({"fileDone", M::FileDone{FileDone{id, Bytes(32, 1)}}, nullptr, "", ""});
    for (const auto& row : rows) {
        peer->sendControl(row.message);
        // Waiting for the exact call, rather than a pause, tolerates services that are reached on
        // another thread.
        if (row.recorder) {
            EXPECT_TRUE(row.recorder->waitFor(row.call)) << row.name;
        }
        if (!row.reply.empty()) {
            auto reply = peer->readControl();
            ASSERT_TRUE(reply) << row.name;
            EXPECT_EQ(reply->name(), row.reply) << row.name;
        }
        // Requiring 30 ms of silence after each row makes a surplus reply fail the row that caused
        // it instead of confusing the next row's read.
        EXPECT_TRUE(peer->quietFor(30ms)) << row.name << ": nothing more";
    }
    // The connection's own file engine got the file messages (the last one is handed over on
    // another thread: wait for it rather than for a quiet moment).
    const auto& recorded = bundle.transfers().at(0)->calls;
    // After handleDone shows up, the full list must be exactly offer then done, so a dropped,
    // repeated or reordered file call fails.
    EXPECT_TRUE(recorded.waitFor("handleDone(" + id.string() + ")"));
    auto files = recorded.calls();
    EXPECT_EQ(files,
              (std::vector<std::string>{"handleOffer(a.txt)", "handleDone(" + id.string() + ")"}));
}

TEST_F(DispatchTest, TheBrowserIsMadeOnFirstUseAndKept) {
    // No browser exists before the first directory or file request, so creation is tied to use.
    EXPECT_TRUE(bundle.browsers().empty());
    peer->sendControl(M::RequestDirectory{"~/Documents"});
    peer->sendControl(M::RequestFile{"/etc/hosts"});
    // sync returns only after both requests were handled, so the browser list is safe to inspect.
    sync();
    // Exactly one browser after two requests shows the second request reused the first browser.
    ASSERT_EQ(bundle.browsers().size(), 1u);
    const auto browser = bundle.browsers()[0];
    EXPECT_EQ(browser->calls.calls(), (std::vector<std::string>{"requestDirectory(~/Documents)",
                                                                "requestFile(/etc/hosts)"}));
    // Pointer equality: the browser shares the connection's first transfer engine rather than
    // making one of its own.
    EXPECT_EQ(browser->transfer, bundle.transfers().at(0)); // bound to the connection's engine
}

TEST_F(DispatchTest, HostToClientMessagesAreIgnored) {
    const std::vector<M> messages = {
        M::HelloAck{HelloAck{4, {}, Bytes(16, 0), true}},
        M::PairResponse{PairResponse{true, Bytes(32, 0)}},
        M::HostState{HostState{}},
        M::Metrics{SystemMetrics{}},
        M::NetworkStatus{NetworkStatus{}},
        M::EchoReply{EchoProbe{}},
        M::StreamStarted{StreamStarted{}},
        M::FitState{1, true},
        M::AudioConfig{AudioConfig{}},
        M::AgentList{{}},
        M::ServiceList{{}},
        M::AgentCatalog{{}},
        M::ExternalAgentList{{}},
        M::GUIAgentBundles{{}},
        M::FileAccept{FileAccept{}},
        M::DirectoryListing{DirectoryListing{}},
        M::SessionClosed{"x"},
        M::UserList{{}},
        M::UserSwitchResult{UserSwitchResult{}},
        M::CredentialResult{CredentialCheckResult{}},
        M::Error{WireError{"a", "b"}},
    };
    for (const auto& m : messages)
        peer->sendControl(m);
    // 150 ms with no reply shows none of these messages drew an error or a close; the sync after
    // it shows the read loop still answers.
    EXPECT_TRUE(peer->quietFor(150ms));
    sync(); // still open and answering
}

TEST_F(DispatchTest, EchoComesBackUnchanged) {
    // A 1000-byte payload checks that the body, not just the sequence number, comes back byte for
    // byte.
    const EchoProbe probe{7, 123, Bytes(1000, 0xAB)};
    peer->sendControl(M::EchoRequest{probe});
    auto reply = peer->readUntil<M::EchoReply>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, probe);
    // Answering a probe also records it in the session summary.
    EXPECT_TRUE(peer.session->summary().lastProbe);
}

TEST_F(DispatchTest, AtMostEightStreamsButARestartIsNeverRefused) {
    auto& calls = bundle.streams->calls();
    for (std::uint32_t id = 1; id <= 8; ++id)
        peer->sendControl(M::StartStream{start(id)});
    // With eight live streams the ninth is refused with a stream.limit error, never reaches make,
    // and the session count stays at eight.
    peer->sendControl(M::StartStream{start(9)});
    auto error = peer->readUntil<M::Error>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload, (WireError{"stream.limit", "too many concurrent streams (max 8)"}));
    EXPECT_EQ(calls.count("make(9)"), 0u);
    EXPECT_EQ(bundle.streams->sessions().size(), 8u);

    // Clearing the recorder makes the next comparison cover only the restart.
    calls.clear();
    // A restart of a live id stops the old stream, makes a new one and starts it, in that order;
    // the fake keeps every session it made, so the count goes from 8 to 9 while eight remain live.
    peer->sendControl(M::StartStream{start(3)}); // eight live: restarting 3 is allowed
    sync();
    EXPECT_EQ(calls.calls(),
              (std::vector<std::string>{"stream3.stop", "make(3)", "stream3.start"}));
    EXPECT_EQ(bundle.streams->sessions().size(), 9u);

    // Stopping 4 frees a slot, so starting 10 succeeds, and the quiet check confirms no limit
    // error was sent.
    peer->sendControl(M::StopStream{4});
    peer->sendControl(M::StartStream{start(10)});
    sync();
    EXPECT_EQ(calls.count("stream4.stop"), 1u);
    EXPECT_EQ(calls.count("stream10.start"), 1u);
    EXPECT_TRUE(peer->quietFor(30ms));
}

TEST_F(DispatchTest, OperationsOnUnknownStreamsDoNothing) {
    // Id 42 was never started; each of these must be dropped without calling the stream service or
    // replying.
    const std::vector<M> messages = {
        M::StopStream{42},         M::UpdateStream{UpdateStream{42, {}}},
        M::RequestKeyframe{42},    M::ScreenInfo{42, 10, 10},
        M::FitToScreen{42, false}, M::WindowScale{42, 1},
    };
    for (const auto& m : messages)
        peer->sendControl(m);
    sync();
    // count() with no argument totals every recorded call.
    EXPECT_EQ(bundle.streams->calls().count(), 0u);
    EXPECT_TRUE(peer->quietFor(30ms));
}

TEST_F(DispatchTest, InputIsMappedThroughTheContentRectangle) {
    // The rectangle is x 100, y 200, width 800, height 600; a point maps to x + fx·800 and y +
    // fy·600, so 0.5, 0.5 lands on 500, 500.
    bundle.streams->setDefaultContentRect({100, 200, 800, 600});
    peer->sendControl(M::StartStream{start(1)});
    sync();
    struct Row {
        float x, y;
        double px, py;
    };
    // Worked rows: 1.2 gives 100 + 960 = 1060 and -0.25 gives 100 - 200 = -100, so points outside
    // the rectangle are passed on, not clamped.
    const std::vector<Row> rows = {
        {0.5f, 0.5f, 500, 500},    {0, 0, 100, 200},
        {1, 1, 900, 800},          {1.2f, 0.5f, 1060, 500}, // not clamped
        {-0.25f, 0.5f, -100, 500},
    };
    for (const auto& row : rows) {
        // Taking the count before each event makes the wait below specific to that one event.
        const auto before = bundle.injector->calls.count();
        sendInput(InputEvent::Pointer{
            1, PointerPhase::moved, PointerButton::left, row.x, row.y, 0, 0, {}});
        ASSERT_TRUE(bundle.injector->calls.waitForCount(before + 1)) << row.x;
        auto at = bundle.injector->lastPoint();
        ASSERT_TRUE(at);
        EXPECT_NEAR(at->x, row.px, 1e-3) << row.x;
        EXPECT_NEAR(at->y, row.py, 1e-3) << row.y;
    }
    // The worked example, through the pure function.
    const Rect rect{100, 200, 800, 600};
    EXPECT_EQ(ClientInput::mapPoint(rect, 0.5f, 0.5f), (Point{500, 500}));
    EXPECT_NEAR(ClientInput::mapPoint(rect, 1.2f, 0.5f)->x, 1060, 1e-3);
    // A zero-width rectangle or a default-built one yields no point, which is what lets the next
    // test drop events on an empty rectangle.
    EXPECT_FALSE(ClientInput::mapPoint(Rect{100, 200, 0, 600}, 0.5f, 0.5f));
    EXPECT_FALSE(ClientInput::mapPoint(Rect{}, 0.5f, 0.5f));
}

TEST_F(DispatchTest, EventsWithoutAMappablePointAreDropped) {
    // With an empty default rectangle, stream 1 starts with nothing to map onto.
    bundle.streams->setDefaultContentRect({});
    peer->sendControl(M::StartStream{start(1)}); // nothing captured yet: empty rectangle
    sync();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Giving stream 1 a real rectangle means every drop below comes from the event itself, not
    // from the rectangle.
    bundle.streams->latest(1)->setContentRect({0, 0, 100, 100});
    // The first event names stream 2, which was never started; the rest carry NaN or infinite
    // coordinates or deltas.
    const std::vector<InputEvent> dropped = {
        InputEvent::Pointer{2, PointerPhase::down, PointerButton::left, 0.5f, 0.5f, 1, 0, {}},
        InputEvent::Pointer{1, PointerPhase::down, PointerButton::left, nan, 0.5f, 1, 0, {}},
        InputEvent::Pointer{1, PointerPhase::moved, PointerButton::left, 0.5f, inf, 0, 0, {}},
        InputEvent::Scroll{1, 0.5f, 0.5f, nan, 1, true, 0, {}},
        InputEvent::Scroll{1, 0.5f, 0.5f, 1, -inf, false, 0, {}},
        InputEvent::Magnify{1, inf, 0.5f, 0.1f, 0},
    };
    for (const auto& e : dropped)
        sendInput(e);
    sync();
    EXPECT_EQ(bundle.injector->calls.count(), 0u);
    // Dropped events also raise nothing, so the checks happen before the raise.
    EXPECT_EQ(bundle.streams->calls().count("stream1.raiseForInput"), 0u);

    // Clearing the rectangle again makes an otherwise valid pointer event unmappable, and it too
    // is dropped.
    bundle.streams->latest(1)->setContentRect({}); // empty again: dropped
    sendInput(
        InputEvent::Pointer{1, PointerPhase::moved, PointerButton::left, 0.5f, 0.5f, 0, 0, {}});
    sync();
    EXPECT_EQ(bundle.injector->calls.count(), 0u);
}

TEST_F(DispatchTest, InputRaisesTheStreamedApplicationAsTheRulesSay) {
    bundle.streams->setDefaultContentRect({0, 0, 100, 100});
    // Both streams share a 0..100 square, so a fraction of 0.1 prints as 10.
    for (std::uint32_t id : {1u, 2u})
        peer->sendControl(M::StartStream{start(id)});
    sync();
    auto& streams = bundle.streams->calls();
    auto& injected = bundle.injector->calls;
    // Every event is recorded on one timeline to check "raise, then post".
    struct Step {
        // name labels failures, raises lists the stream calls expected from the event, and posted
        // is the one injected call it must produce.
        const char* name;
        InputEvent event;
        std::vector<std::string> raises; // stream calls expected from this event
        std::string posted;
    };
    // A key before any pointer has no stream to raise; a pointer move to stream 2 raises nothing
    // but makes stream 2 the target of the next key down, while key up never raises.
    const std::vector<Step> steps = {
        {"key before any pointer", InputEvent::Key{0x24, true, {}}, {}, "key(36,down,mods=0)"},
        {"pointer moved: no raise",
         InputEvent::Pointer{2, PointerPhase::moved, PointerButton::left, 0.1f, 0.2f, 0, 0, {}},
         {},
         "pointer(moved,left,10,20,clicks=0,pressure=0,mods=0)"},
        {"key down raises the last stream",
         InputEvent::Key{0x00, true, WireModifiers::command},
         {"stream2.raiseForInput"},
         "key(0,down,mods=16)"},
        {"key up does not raise", InputEvent::Key{0x00, false, {}}, {}, "key(0,up,mods=0)"},
        {"pointer down raises",
         InputEvent::Pointer{1, PointerPhase::down, PointerButton::right, 0.5f, 0.5f, 2, 0.5f,
                             WireModifiers::shift},
         {"stream1.raiseForInput"},
         "pointer(down,right,50,50,clicks=2,pressure=0.5,mods=2)"},
        {"scroll raises",
         InputEvent::Scroll{2, 0.5f, 0.5f, -3, 4.5f, true, 2, {}},
         {"stream2.raiseForInput"},
         "scroll(50,50,-3,4.5,precise=1,momentum=2,mods=0)"},
        {"magnify raises",
         InputEvent::Magnify{1, 0.5f, 0.5f, 0.25f, 1},
         {"stream1.raiseForInput"},
         "magnify(50,50,0.25,phase=1)"},
    };
    for (const auto& step : steps) {
        // Both recorders are cleared so each step sees only its own calls.
        streams.clear();
        injected.clear();
        sendInput(step.event);
        // The stream calls are read as soon as the post appears, so a raise recorded after the
        // post would be missing here and fail the step.
        ASSERT_TRUE(injected.waitForCount(1)) << step.name;
        EXPECT_EQ(injected.calls(), std::vector<std::string>{step.posted}) << step.name;
        EXPECT_EQ(streams.calls(), step.raises) << step.name;
    }
}

// The refusal says what this desktop lacks, as the injector words it.
TEST_F(DispatchTest, TheRefusalIsTheInjectorsOwnReason) {
    // A custom refusal text set on the injector must reach the client unchanged inside a
    // perm.accessibility error.
    bundle.injector->refusal = "Zelto Host cannot post input: the desktop's remote-desktop "
                               "service (GNOME) does not answer";
    // An untrusted injector refuses every post.
    bundle.injector->setTrusted(false);
    peer->sendControl(M::InsertText{"one"});
    auto error = peer->readUntil<M::Error>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload, (WireError{"perm.accessibility", bundle.injector->refusal}));
}

TEST_F(DispatchTest, WithoutAnInputFacilityTheFirstRefusalIsReportedOnce) {
    bundle.streams->setDefaultContentRect({0, 0, 100, 100});
    peer->sendControl(M::StartStream{start(1)});
    sync();
    bundle.injector->setTrusted(false);
    peer->sendControl(M::InsertText{"one"});
    auto error = peer->readUntil<M::Error>();
    ASSERT_TRUE(error);
    // With no custom refusal the injector's default wording is sent.
    EXPECT_EQ(error->payload,
              (WireError{"perm.accessibility",
                         "Zelto Host cannot post input: it has no X display with the XTEST "
                         "extension (start it inside the desktop session)"}));
    // After the first refusal, more text, a pointer down and a key down draw no second error, no
    // injection and no raise.
    peer->sendControl(M::InsertText{"two"});
    sendInput(
        InputEvent::Pointer{1, PointerPhase::down, PointerButton::left, 0.5f, 0.5f, 1, 0, {}});
    sendInput(InputEvent::Key{1, true, {}});
    sync();
    EXPECT_TRUE(peer->quietFor(30ms));
    EXPECT_EQ(bundle.injector->calls.count(), 0u);
    EXPECT_EQ(bundle.streams->calls().count("stream1.raiseForInput"), 0u);
}

TEST_F(DispatchTest, ClipboardRequestWithAnEmptyClipboardGetsNoAnswer) {
    // With no clipboard content the service is asked once and the client gets no reply at all, not
    // an empty one.
    bundle.clipboard->setPayload(std::nullopt);
    peer->sendControl(M::RequestClipboard{});
    sync();
    EXPECT_EQ(bundle.clipboard->calls.count("currentPayload"), 1u);
    EXPECT_TRUE(peer->quietFor(30ms));

    // A two-byte image payload must come back equal to what the clipboard fake holds.
    const ClipboardPayload image{ClipboardContent{ClipboardContent::Image{Bytes{0x89, 'P'}}}};
    bundle.clipboard->setPayload(image);
    peer->sendControl(M::RequestClipboard{});
    auto reply = peer->readUntil<M::Clipboard>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, image);
}

TEST_F(DispatchTest, CatalogChangesAreBroadcastAndRequestsAnswerOnlyTheSender) {
    AgentCatalogEntry entry{Uuid::random(), "Mine", "claude", "/tmp", {}, false, std::nullopt};
    peer->sendControl(M::SaveAgentCatalogEntry{entry});
    // The broadcast recorder tags each announcement, here the agent catalog one.
    ASSERT_TRUE(bundle.broadcasts.waitFor("services:agentCatalog"));
    peer->sendControl(M::DeleteAgentCatalogEntry{entry.id});
    ASSERT_TRUE(bundle.broadcasts.waitForCount(2));
    const auto sent = bundle.broadcastMessages();
    // One broadcast per change: after the save the catalog holds the entry, after the delete it is
    // empty.
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_TRUE(sent[0].is<M::AgentCatalog>());
    EXPECT_EQ(sent[0].as<M::AgentCatalog>()->payload, std::vector<AgentCatalogEntry>{entry});
    EXPECT_TRUE(sent[1].as<M::AgentCatalog>()->payload.empty());
    // The sender gets no direct reply to a change; its copy is the broadcast.
    EXPECT_TRUE(peer->quietFor(30ms)); // the sender gets its copy through the broadcast

    peer->sendControl(M::RequestAgentCatalog{});
    EXPECT_TRUE(peer->readUntil<M::AgentCatalog>());
    // A request is answered only to the sender, so the broadcast count stays at two.
    EXPECT_EQ(bundle.broadcasts.count(), 2u);
}

TEST_F(DispatchTest, CustomServiceChangesBroadcastScannedServicesFirst) {
    // Scanned services come first in scanner order, then the custom rows, so the announced list
    // reads 3000, 5173, 8080.
    bundle.scanner->setServices({ServiceDescriptor{3000, "node", 4, std::nullopt, true},
                                 ServiceDescriptor{5173, "vite", 5, std::nullopt, true}});
    // The custom rows come from the fake, not from the message, so the list reflects what the
    // service reports.
    bundle.extras->setRows({ServiceDescriptor{8080, "Mine", 0, std::string("Mine"), true}});
    const CustomService mine{Uuid::random(), "Mine", 8080, std::nullopt, std::nullopt};
    peer->sendControl(M::AddCustomService{mine});
    ASSERT_TRUE(bundle.broadcasts.waitFor("services:serviceList"));
    peer->sendControl(M::RemoveCustomService{mine.id});
    ASSERT_TRUE(bundle.broadcasts.waitForCount(2));
    EXPECT_EQ(
        bundle.extras->calls.calls(),
        (std::vector<std::string>{"addService(Mine)", "removeService(" + mine.id.string() + ")"}));
    // The first broadcast is the one that followed the add.
    const auto list = bundle.broadcastMessages()[0].as<M::ServiceList>()->payload;
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].port, 3000);
    EXPECT_EQ(list[1].port, 5173);
    EXPECT_EQ(list[2].port, 8080);

    peer->sendControl(M::RequestServiceList{});
    auto reply = peer->readUntil<M::ServiceList>();
    ASSERT_TRUE(reply);
    // A direct request returns the same list the broadcast carried.
    EXPECT_EQ(reply->payload, list);
}

TEST_F(DispatchTest, GuiBundlesAreStoredThenBroadcastAsStored) {
    // The empty id in the middle is dropped when stored.
    peer->sendControl(M::SetGUIAgentBundles{{"com.a", "", "com.b"}});
    ASSERT_TRUE(bundle.broadcasts.waitFor("services:guiAgentBundles"));
    EXPECT_EQ(bundle.agents->calls.count("setGUIAgentBundles"), 1u);
    const auto sent = bundle.broadcastMessages().back().as<M::GUIAgentBundles>()->payload;
    // The broadcast carries the list as stored, without the empty entry, not as the client sent
    // it.
    EXPECT_EQ(sent, (std::vector<std::string>{"com.a", "com.b"}));
    peer->sendControl(M::RequestGUIAgentBundles{});
    auto reply = peer->readUntil<M::GUIAgentBundles>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, sent);
}

// Services made without a way to reach every client.
class UnannouncedDispatchTest : public DispatchTest {
protected:
    // Passing absent builds the services with no broadcast path.
    UnannouncedDispatchTest() : DispatchTest(test::FakeServiceBundle::Broadcast::absent) {}
};

TEST_F(UnannouncedDispatchTest, WithoutABroadcastNothingIsAnnounced) {
    peer->sendControl(M::AddCustomService{CustomService{Uuid::random(), "x", 1, {}, {}}});
    peer->sendControl(
        M::SaveAgentCatalogEntry{AgentCatalogEntry{Uuid::random(), "x", "y", "/", {}, false, {}}});
    sync();
    // Each service is still called once; only the announcement is missing.
    EXPECT_EQ(bundle.extras->calls.count(), 1u);
    EXPECT_EQ(bundle.catalog->calls.count(), 1u);
    EXPECT_EQ(bundle.broadcasts.count(), 0u);
}

TEST_F(DispatchTest, UserListCarriesEveryAccountWithItsPicture) {
    // Only bob is given a picture, so ann's entry carries none.
    bundle.users->setAccounts(
        {{501, "ann", "Ann A", true, true}, {502, "bob", "Bob", false, false}});
    bundle.users->setAvatar("bob", Bytes{0x89, 'P', 'N', 'G'});
    peer->sendControl(M::RequestUserList{});
    auto reply = peer->readUntil<M::UserList>();
    ASSERT_TRUE(reply);
    const std::vector<UserAccount> expected = {
        {501, "ann", "Ann A", true, true, std::nullopt},
        {502, "bob", "Bob", false, false, Bytes{0x89, 'P', 'N', 'G'}},
    };
    EXPECT_EQ(reply->payload, expected);
}

TEST_F(DispatchTest, SwitchUserAnswersAtOnceAndUnlocksLaterOnlyWithAPassword) {
    using Outcome = UserSessionManager::SwitchOutcome;
    using Unlock = UserSessionManager::UnlockOutcome;
    struct Row {
        const char* name;
        Outcome outcome;
        std::optional<std::string> password;
        Unlock unlock;
        std::vector<UserSwitchResult> replies;
        // After the listed replies the row waits this long for silence; the empty-password row
        // waits 1000 ms so a late unlock reply would be caught.
        std::chrono::milliseconds quiet = 30ms; // then nothing more arrives
    };
    // A switch is answered at once; a second reply follows only for a switched outcome with a
    // non-empty password, and its status and message follow the unlock outcome.
    const std::vector<Row> rows = {
        {"switched, no password",
         Outcome::switched(),
         std::nullopt,
         Unlock::unlocked,
         {{502, UserSwitchStatus::switched, std::nullopt, true}}},
        {"switched, empty password",
         Outcome::switched(),
         std::string(),
         Unlock::unlocked,
         {{502, UserSwitchStatus::switched, std::nullopt, true}},
         1000ms},
        {"switched, unlocked",
         Outcome::switched(),
         std::string("pw1"),
         Unlock::unlocked,
         {{502, UserSwitchStatus::switched, std::nullopt, true},
          {502, UserSwitchStatus::unlockAttempted, std::nullopt, true}}},
        {"switched, password refused",
         Outcome::switched(),
         std::string("pw2"),
         Unlock::passwordRejected,
         {{502, UserSwitchStatus::switched, std::nullopt, true},
          {502, UserSwitchStatus::failed, std::string("The password was not accepted."), true}}},
        {"switched, unlock not possible",
         Outcome::switched(),
         std::string("pw3"),
         Unlock::notPossible,
         {{502, UserSwitchStatus::switched, std::nullopt, true},
          {502, UserSwitchStatus::notPermitted,
           std::string("Unlocking from here is not possible on Test Box; enter the password at "
                       "the computer itself."),
           true}}},
        {"unavailable",
         Outcome::unavailable(),
         std::string("pw4"),
         Unlock::unlocked,
         {{502, UserSwitchStatus::unavailable,
           std::string("No user switching mechanism is available on Test Box."), true}}},
        {"failed",
         Outcome::failed("no such session"),
         std::nullopt,
         Unlock::unlocked,
         {{502, UserSwitchStatus::failed, std::string("no such session"), true}}},
    };
    // Secure input stays on for every row.
    bundle.users->setSecureInput(true);
    for (const auto& row : rows) {
        bundle.users->setSwitchOutcome(row.outcome);
        bundle.users->setUnlockResult(row.unlock);
        const auto sent = std::chrono::steady_clock::now();
        peer->sendControl(M::SwitchUser{SwitchUserRequest{502, row.password}});
        // Replies are read in order, each within two seconds.
        for (std::size_t i = 0; i < row.replies.size(); ++i) {
            auto reply = peer->readUntil<M::UserSwitchResult>(2s);
            ASSERT_TRUE(reply) << row.name << " #" << i;
            EXPECT_EQ(reply->payload, row.replies[i]) << row.name << " #" << i;
            if (i == 1) {
                // The second reply must come at least 800 ms after the request was sent.
                EXPECT_GE(std::chrono::steady_clock::now() - sent, 800ms) << row.name;
            }
        }
        EXPECT_TRUE(peer->quietFor(row.quiet)) << row.name;
    }
    // The unlock after a switch is for the switched-to user, never the console's current one.
    EXPECT_EQ(bundle.users->calls.count("attemptUnlockAfterSwitch(502,pw1)"), 1u);
    // The unlock after a switch names uid 502 with the row's password, and the plain attemptUnlock
    // call is never made with pw1.
    EXPECT_EQ(bundle.users->calls.count("attemptUnlockAfterSwitch(502,pw2)"), 1u);
    EXPECT_EQ(bundle.users->calls.count("attemptUnlock(pw1)"), 0u);
}

TEST_F(DispatchTest, UnlockAnswersWithTheHostProcessUserAndSaysWhyItDidNotUnlock) {
    using Unlock = UserSessionManager::UnlockOutcome;
    const struct {
        Unlock outcome;
        UserSwitchStatus status;
        std::optional<std::string> message;
    } rows[] = {
        {Unlock::unlocked, UserSwitchStatus::unlockAttempted, std::nullopt},
        {Unlock::passwordRejected, UserSwitchStatus::failed, "The password was not accepted."},
        {Unlock::nothingLocked, UserSwitchStatus::failed,
         "There is no locked session of this user on Test Box."},
        {Unlock::notPossible, UserSwitchStatus::notPermitted,
         "Unlocking from here is not possible on Test Box; enter the password at the computer "
         "itself."},
    };
    for (const auto& row : rows) {
        // The enum is traced as its integer so a failing row can be told apart.
        SCOPED_TRACE(static_cast<int>(row.outcome));
        bundle.users->setUnlockResult(row.outcome);
        peer->sendControl(M::UnlockSession{"secret"});
        auto reply = peer->readUntil<M::UserSwitchResult>();
        ASSERT_TRUE(reply);
        // The uid in the reply is the test process's own, from getuid.
        EXPECT_EQ(reply->payload.uid, static_cast<std::uint32_t>(::getuid()));
        EXPECT_EQ(reply->payload.status, row.status);
        EXPECT_EQ(reply->payload.message, row.message);
    }
    // Without a name for this computer the texts still read as sentences.
    bundle.identity->setComputerName("");
    // With an empty computer name the message falls back to "the host computer" in place of the
    // name.
    bundle.users->setUnlockResult(Unlock::nothingLocked);
    peer->sendControl(M::UnlockSession{"secret"});
    auto reply = peer->readUntil<M::UserSwitchResult>();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload.message,
              "There is no locked session of this user on the host computer.");
    // Five unlock calls: one per row plus the one after the name was cleared.
    EXPECT_EQ(bundle.users->calls.count("attemptUnlock(secret)"), 5u);
}

TEST_F(DispatchTest, CredentialChecksRunOneAtATimeAndPasswordsAreNeverLogged) {
    bundle.users->setValidPassword("right horse");
    // A closed gate holds the first check inside the fake, so what happens to the later requests
    // while it waits can be observed.
    bundle.users->setGateOpen(false);
    peer->sendControl(M::VerifyCredentials{CredentialCheck{"ann", "wrong battery"}});
    peer->sendControl(M::VerifyCredentials{CredentialCheck{"ann", "right horse"}});
    peer->sendControl(M::UnlockSession{"staple"});
    // The first check reaches the service with its password.
    ASSERT_TRUE(bundle.users->calls.waitFor("verifyCredentials(ann,wrong battery)"));
    // sync still gets its echo, so the pending check runs off the read loop.
    sync();                             // the connection itself is not held up
    EXPECT_TRUE(peer->quietFor(100ms)); // and the second check has not started
    // Only one user-service call so far: the second check and the unlock wait behind the first.
    EXPECT_EQ(bundle.users->calls.count(), 1u);
    // Once the gate opens, results come back in the order the checks were sent.
    bundle.users->setGateOpen(true);

    auto first = peer->readUntil<M::CredentialResult>();
    auto second = peer->readUntil<M::CredentialResult>();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->payload, (CredentialCheckResult{"ann", false}));
    EXPECT_EQ(second->payload, (CredentialCheckResult{"ann", true}));
    EXPECT_TRUE(peer->readUntil<M::UserSwitchResult>());
    // The fake never saw two checks at once.
    EXPECT_EQ(bundle.users->maxConcurrentChecks(), 1);

    for (const char* secret : {"wrong battery", "right horse", "staple"}) {
        // Every password is absent both from the verbose log lines and from standard error.
        EXPECT_TRUE(log.matching(secret).empty()) << secret;
        EXPECT_EQ(log.standardError().find(secret), std::string::npos) << secret;
    }
}

// A service that throws does not end the client's read loop, and the client's own text in its
// error is escaped in the log line.
TEST_F(DispatchTest, AFailingServiceIsLoggedWithThePeersTextEscapedAndTheClientCarriesOn) {
    // The launcher throws for any launch.
    bundle.launcher->setFailing(true);
    // The app name carries a newline that could forge a second log line if written raw.
    peer->sendControl(M::LaunchApp{LaunchApp{"evil\nforged line", false}});
    sync(); // still answered
    EXPECT_EQ(
        log.matching("handling a control frame failed: cannot launch evil\\nforged line").size(),
        1u);
    // No log line holds a raw newline followed by the forged text.
    EXPECT_TRUE(log.matching("\nforged").empty());
}

TEST_F(DispatchTest, ByeClosesAndEndsTheClientsSubscriptions) {
    peer->sendControl(M::StartStream{start(1)});
    peer->sendControl(M::Bye{});
    // The peer sees the socket close and the session reports closed.
    EXPECT_TRUE(peer->waitForClose());
    EXPECT_TRUE(peer.events->waitFor("closed"));
    // Waited for, so a fitted window is back before the connection is gone.
    EXPECT_TRUE(bundle.streams->calls().waitFor("stream1.stopAndWait"));
    // The audio subscription ends with ack 0, and the agent sink is removed once.
    EXPECT_EQ(bundle.audio->calls.count("unsubscribe(ack=0)"), 1u);
    EXPECT_EQ(bundle.agents->calls.count("removeSink"), 1u);
}

// A client that goes while holding buttons or keys lets go of them, whichever way it goes; one
// that sent no input changes nothing.
TEST_F(DispatchTest, WhatALeavingClientStillHoldsIsReleased) {
    bundle.streams->setDefaultContentRect({0, 0, 100, 100});
    peer->sendControl(M::StartStream{start(1)});
    sync();
    using P = PointerPhase;
    using B = PointerButton;
    // Left goes down; middle goes down and up again; shifted key 0x38 goes down; key 0 goes down
    // and up. Only left and key 56 stay held.
    sendInput(InputEvent::Pointer{1, P::down, B::left, 0.5f, 0.5f, 1, 0, {}});
    sendInput(InputEvent::Pointer{1, P::down, B::middle, 0.5f, 0.5f, 1, 0, {}});
    sendInput(InputEvent::Pointer{1, P::up, B::middle, 0.5f, 0.5f, 1, 0, {}});
    sendInput(InputEvent::Pointer{1, P::moved, B::left, 0.6f, 0.5f, 0, 0, {}});
    sendInput(InputEvent::Key{0x38, true, WireModifiers::shift});
    sendInput(InputEvent::Key{0x00, true, WireModifiers::shift});
    sendInput(InputEvent::Key{0x00, false, WireModifiers::shift});
    sync();
    // Nothing is released while the client is still connected.
    EXPECT_EQ(bundle.injector->calls.count("release(buttons=0,keys=56)"), 0u);
    // The peer stops sending without a Bye, so the connection sees its input end.
    peer->shutdownSend(); // the client vanishes mid-drag
    EXPECT_TRUE(peer.events->waitFor("closed"));
    // On that end the held left button and key 56 are released together, printed as buttons=0 and
    // keys=56.
    EXPECT_TRUE(bundle.injector->calls.waitFor("release(buttons=0,keys=56)"));

    // Modifiers alone (held for a scroll's flags) are let go of too, with nothing else.
    Peer second = harness.connect();
    ASSERT_TRUE(harness.authenticate(second));
    second->sendControl(M::StartStream{start(1)});
    // A scroll with the command modifier holds only modifiers, so the release carries empty button
    // and key lists.
    second->sendFrame(FrameType::input, InputEvent(InputEvent::Scroll{1, 0.5f, 0.5f, 0, 1, false, 0,
                                                                      WireModifiers::command})
                                            .encoded());
    second->sendControl(M::Bye{});
    EXPECT_TRUE(second.events->waitFor("closed"));
    EXPECT_TRUE(bundle.injector->calls.waitFor("release(buttons=,keys=)"));

    // A client that sent no input leaves with no release, so each release count stays at one.
    Peer quiet = harness.connect();
    ASSERT_TRUE(harness.authenticate(quiet));
    quiet->sendControl(M::Bye{});
    EXPECT_TRUE(quiet.events->waitFor("closed"));
    EXPECT_EQ(bundle.injector->calls.count("release(buttons=,keys=)"), 1u);
    EXPECT_EQ(bundle.injector->calls.count("release(buttons=0,keys=56)"), 1u);
}

} // namespace
} // namespace zelto
