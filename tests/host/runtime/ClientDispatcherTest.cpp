// The dispatcher on its own, against recording fakes and a fake link (no socket, no handshake):
// each message reaches the object or service that acts on it, replies go back through the link,
// and what the link itself is asked for (a probe noted, the end, the video port) is asked of it.
#include "host/runtime/ClientDispatcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/host/runtime/RoutingRows.h"
#include "tests/support/FakeServiceBundle.h"
#include "tests/support/RecordingSink.h"

namespace zelto {
namespace {

using test::CallRecorder;
using test::RecordingSink;
using M = ControlMessage;

// The link a dispatcher sees: everything it sends lands in one recording sink (replies sent
// directly and answers services send through the sink alike); the rest is recorded.
class FakeLink final : public ClientLink {
public:
    void send(const ControlMessage& message) override { client->send(message); }
    std::weak_ptr<StreamOutputSink> sink() override { return client; }
    void after(SerialQueue::Duration, std::function<void()> work) override {
        calls.record("after");
        delayed.push_back(std::move(work));
    }
    void end() override { calls.record("end"); }
    void noteProbe() override { calls.record("noteProbe"); }
    void setVideoUDPPort(std::uint16_t port) override {
        calls.record("setVideoUDPPort(" + std::to_string(port) + ")");
    }

    std::shared_ptr<RecordingSink> client = std::make_shared<RecordingSink>();
    std::vector<std::function<void()>> delayed;
    CallRecorder calls;
};

class ClientDispatcherTest : public ::testing::Test {
protected:
    void TearDown() override { dispatcher.stop(); }

    static StartStream start(std::uint32_t id) { return StartStream{id, {}, {}}; }
    // The cases the client has been sent so far, in order.
    std::vector<std::string> sent() const {
        std::vector<std::string> names;
        for (const auto& message : link.client->messages())
            names.emplace_back(message.name());
        return names;
    }

    test::FakeServiceBundle bundle;
    FakeLink link;
    ClientDispatcher dispatcher{link, bundle.services};
};

// One row per client message: the call its service receives, and the case the client is sent
// back, if any.
TEST_F(ClientDispatcherTest, EachMessageReachesItsServiceAndAnswersThroughTheLink) {
    const Uuid id = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    const auto rows = test::routingRows(bundle, id);
    for (const auto& row : rows) {
        link.client->calls.clear();
        dispatcher.handle(row.message);
        if (row.recorder) {
            EXPECT_TRUE(row.recorder->waitFor(row.call)) << row.name;
        }
        if (!row.reply.empty()) {
            EXPECT_TRUE(link.client->calls.waitFor("send:" + row.reply)) << row.name;
            EXPECT_EQ(link.client->calls.count(), 1u) << row.name << ": one answer";
        } else {
            EXPECT_EQ(link.client->calls.count(), 0u) << row.name << ": no answer";
        }
    }
    EXPECT_EQ(link.calls.count(), 0u) << "nothing asked of the link itself";
}

// What the link itself is asked for: a probe noted with the echo, the video port, the end.
TEST_F(ClientDispatcherTest, ProbesVideoPortAndByeGoToTheLink) {
    const EchoProbe probe{7, 123, Bytes(100, 0xAB)};
    dispatcher.handle(M::EchoRequest{probe});
    dispatcher.handle(M::VideoTransport{9000});
    dispatcher.handle(M::VideoTransport{0});
    dispatcher.handle(M::Bye{});
    EXPECT_EQ(link.calls.calls(), (std::vector<std::string>{"noteProbe", "setVideoUDPPort(9000)",
                                                            "setVideoUDPPort(0)", "end"}));
    const auto messages = link.client->messages();
    ASSERT_EQ(messages.size(), 1u);
    ASSERT_TRUE(messages[0].is<M::EchoReply>());
    EXPECT_EQ(messages[0].as<M::EchoReply>()->payload, probe);
}

TEST_F(ClientDispatcherTest, HandshakeMessagesAfterAuthenticationAreRefusedInOrder) {
    dispatcher.handle(M::Hello{Hello{4, DeviceInfo{}, std::nullopt}});
    dispatcher.handle(M::PairRequest{PairRequest{Bytes(32, 0x3C)}});
    const auto messages = link.client->messages();
    ASSERT_EQ(messages.size(), 2u);
    for (const auto& message : messages) {
        ASSERT_TRUE(message.is<M::Error>());
        EXPECT_EQ(message.as<M::Error>()->payload,
                  (WireError{"auth.order", "already authenticated"}));
    }
}

TEST_F(ClientDispatcherTest, HostToClientMessagesAreIgnored) {
    const std::vector<M> messages = {
        M::HelloAck{HelloAck{4, {}, Bytes(16, 0), true}},
        M::HostState{HostState{}},
        M::EchoReply{EchoProbe{}},
        M::StreamStarted{StreamStarted{}},
        M::AgentList{{}},
        M::FileAccept{FileAccept{}},
        M::SessionClosed{"x"},
        M::Error{WireError{"a", "b"}},
    };
    for (const auto& m : messages)
        dispatcher.handle(m);
    EXPECT_EQ(link.client->calls.count(), 0u);
    EXPECT_EQ(link.calls.count(), 0u);
    EXPECT_EQ(bundle.streams->calls().count(), 0u);
}

TEST_F(ClientDispatcherTest, AtMostEightStreamsButARestartIsNeverRefused) {
    auto& calls = bundle.streams->calls();
    for (std::uint32_t id = 1; id <= ClientStreams::kMaxStreams; ++id)
        dispatcher.handle(M::StartStream{start(id)});
    dispatcher.handle(M::StartStream{start(9)});
    const auto messages = link.client->messages();
    ASSERT_EQ(messages.size(), 1u);
    ASSERT_TRUE(messages[0].is<M::Error>());
    EXPECT_EQ(messages[0].as<M::Error>()->payload,
              (WireError{"stream.limit", "too many concurrent streams (max 8)"}));
    EXPECT_EQ(calls.count("make(9)"), 0u);

    calls.clear();
    dispatcher.handle(M::StartStream{start(3)}); // eight live: restarting 3 is allowed
    EXPECT_EQ(calls.calls(),
              (std::vector<std::string>{"stream3.stop", "make(3)", "stream3.start"}));
    dispatcher.handle(M::StopStream{4});
    dispatcher.handle(M::StartStream{start(10)}); // room again after a stop
    EXPECT_EQ(calls.count("stream4.stop"), 1u);
    EXPECT_EQ(calls.count("stream10.start"), 1u);
    EXPECT_EQ(link.client->messages().size(), 1u) << "no second refusal";
}

TEST_F(ClientDispatcherTest, OperationsOnUnknownStreamsDoNothing) {
    const std::vector<M> messages = {
        M::StopStream{42},         M::UpdateStream{UpdateStream{42, {}}},
        M::RequestKeyframe{42},    M::ScreenInfo{42, 10, 10},
        M::FitToScreen{42, false}, M::WindowScale{42, 1},
    };
    for (const auto& m : messages)
        dispatcher.handle(m);
    EXPECT_EQ(bundle.streams->calls().count(), 0u);
    EXPECT_EQ(link.client->calls.count(), 0u);
}

// The file messages and chunks go to the client's own engine; the browser is made on first use,
// bound to that engine, and kept.
TEST_F(ClientDispatcherTest, FilesGoToTheClientsOwnEngineAndOneBrowser) {
    const Uuid id = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    ASSERT_EQ(bundle.transfers().size(), 1u);
    EXPECT_TRUE(bundle.browsers().empty());
    dispatcher.handle(M::FileOffer{FileOffer{id, "a.txt", 3}});
    dispatcher.handleFileChunk(ReceivedFileChunk::of(FileChunk{id, 0, Bytes{1, 2, 3}}));
    dispatcher.handle(M::FileDone{FileDone{id, Bytes(32, 1)}});
    dispatcher.handle(M::RequestDirectory{"~/Documents"});
    dispatcher.handle(M::RequestFile{"/etc/hosts"});
    EXPECT_EQ(bundle.transfers()[0]->calls.calls(),
              (std::vector<std::string>{"handleOffer(a.txt)", "handleChunk(0,3)",
                                        "handleDone(" + id.string() + ")"}));
    ASSERT_EQ(bundle.browsers().size(), 1u);
    EXPECT_EQ(
        bundle.browsers()[0]->calls.calls(),
        (std::vector<std::string>{"requestDirectory(~/Documents)", "requestFile(/etc/hosts)"}));
    EXPECT_EQ(bundle.browsers()[0]->transfer, bundle.transfers()[0]);
}

// The pushes that follow authentication, and what stopping ends: every stream waited for, the
// transfers aborted, the audio and agent subscriptions ended.
TEST_F(ClientDispatcherTest, StartPushesTheStateAndStopEndsEverythingTheClientRan) {
    dispatcher.start();
    EXPECT_TRUE(link.client->calls.waitFor("send:serviceList"));
    EXPECT_TRUE(link.client->calls.waitFor("send:hostState"));
    EXPECT_TRUE(link.client->calls.waitFor("send:networkStatus"));
    EXPECT_TRUE(link.client->calls.waitFor("send:agentList"));

    dispatcher.handle(M::StartStream{start(1)});
    dispatcher.handle(M::StartStream{start(2)});
    dispatcher.stop();
    EXPECT_EQ(bundle.streams->calls().count("stream1.stopAndWait"), 1u);
    EXPECT_EQ(bundle.streams->calls().count("stream2.stopAndWait"), 1u);
    EXPECT_EQ(bundle.transfers()[0]->calls.count("abortAll"), 1u);
    EXPECT_EQ(bundle.audio->calls.count("unsubscribe(ack=0)"), 1u);
    EXPECT_EQ(bundle.agents->calls.count("removeSink"), 1u);
}

} // namespace
} // namespace zelto
