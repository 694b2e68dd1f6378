// The session on its own, over a fake transport (no socket): what each frame it is handed makes
// it ask of the transport, the deadlines for the hello and the whole handshake, eviction, and the
// moment the client authenticates and the moment its transport ends.
#include "host/runtime/ClientSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kit/auth/Pairing.h"
#include "kit/protocol/ControlCoder.h"
#include "kit/protocol/WireProtocol.h"
#include "tests/support/CallRecorder.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeServiceBundle.h"
#include "tests/support/LogCapture.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using test::CallRecorder;
using M = ControlMessage;

// A transport that records what its session asks of it, as one line per call ("send:helloAck",
// "frame:pong:3", "liftPreAuthLimits", "end", "abort", "endAfter(200ms)"), and hands the session
// the frames a test gives it, on its own queue, as the real one does. Like the real one it tells
// its handler once when it ends, and hands nothing on once it has ended or is about to.
class FakeTransport final : public ClientTransport,
                            public std::enable_shared_from_this<FakeTransport> {
public:
    explicit FakeTransport(std::weak_ptr<FrameHandler> handler) : handler_(std::move(handler)) {}

    // Hands `frame` to the session and waits until it has been handled.
    void deliver(Frame frame) {
        queue_.sync([&] {
            auto handler = handler_.lock();
            if (handler && !ended_ && !closing_)
                handler->handleFrame(frame);
        });
    }
    void deliver(const ControlMessage& message) { deliver(ControlCoder::frame(message)); }
    // Waits until everything queued on the transport's queue so far has run.
    void settle() {
        queue_.sync([] {});
    }
    // The messages sent so far.
    std::vector<ControlMessage> sent() {
        return queue_.sync([this] { return sent_; });
    }

    CallRecorder calls;

    SerialQueue& queue() override { return queue_; }
    const std::string& peerHost() const override { return host_; }
    const std::string& peerText() const override { return text_; }
    void startReading() override { calls.record("startReading"); }
    void liftPreAuthLimits() override { calls.record("liftPreAuthLimits"); }
    void setVideoUDPPort(std::uint16_t port) override {
        calls.record("setVideoUDPPort(" + std::to_string(port) + ")");
    }
    void close() override {
        const auto closeNow = [self = shared_from_this()] {
            self->send(M::Bye{});
            self->finish("close");
        };
        if (queue_.isCurrent())
            closeNow();
        else
            queue_.async(closeNow);
    }
    void end() override { finish("end"); }
    void abort() override { finish("abort"); }
    void endAfter(SerialQueue::Duration delay) override {
        closing_ = true;
        calls.record(
            "endAfter(" +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()) +
            "ms)");
    }

    // Sent on the queue (the session's replies): recorded at once, as the real transport queues
    // them at once; from elsewhere (services' pushes) by way of the queue.
    void send(const ControlMessage& message) override {
        if (queue_.isCurrent()) {
            record(message);
            return;
        }
        queue_.async([self = shared_from_this(), message] { self->record(message); });
    }
    void sendFrame(FrameType type, Bytes payload, bool) override {
        calls.record("frame:" + std::string(frameTypeName(type)) + ":" +
                     std::to_string(payload.size()));
    }
    void rawSend(Bytes, bool) override { calls.record("raw"); }
    void sendVideo(VideoPacket, bool) override { calls.record("video"); }
    bool isBackpressured() override { return false; }

private:
    void record(const ControlMessage& message) {
        if (ended_)
            return;
        sent_.push_back(message);
        calls.record("send:" + std::string(message.name()));
    }
    void finish(const std::string& how) {
        calls.record(how);
        if (std::exchange(ended_, true))
            return;
        if (auto handler = handler_.lock())
            handler->transportEnded();
    }

    SerialQueue queue_{"test.conn", SerialQueue::Kind::pooled};
    const std::weak_ptr<FrameHandler> handler_;
    const std::string host_ = "192.0.2.7";
    const std::string text_ = "192.0.2.7:50123";
    // Queue only.
    bool ended_ = false;
    bool closing_ = false;
    std::vector<ControlMessage> sent_;
};

class ClientSessionTest : public ::testing::Test {
protected:
    // A session over a fresh fake transport; `events` records "hello", "authenticated" and
    // "closed".
    std::shared_ptr<ClientSession> makeSession(ClientSession::Options options = {}) {
        auto session = ClientSession::create(
            [this](std::weak_ptr<FrameHandler> handler) {
                transport = std::make_shared<FakeTransport>(std::move(handler));
                return transport;
            },
            bundle.services,
            {.onClose = [events = events](const auto&) { events->record("closed"); },
             .onHello = [events = events](const auto&) { events->record("hello"); },
             .onAuthenticated = [events =
                                     events](const auto&) { events->record("authenticated"); }},
            options);
        session->start();
        return session;
    }

    static M hello(std::uint32_t version = WireProtocol::kVersion) {
        return M::Hello{Hello{version, DeviceInfo{"iPad", "iPad14,1", "17.4", kDeviceID}, {}}};
    }
    // A pairing request with the host's PIN over the nonce of the last helloAck sent.
    M rightPin() {
        Bytes nonce;
        for (const auto& m : transport->sent())
            if (const auto* ack = m.as<M::HelloAck>())
                nonce = ack->payload.nonce;
        return M::PairRequest{PairRequest{Pairing::pinProof(bundle.pairing->pin(), nonce)}};
    }
    // The transport's calls that are not pushes of the authenticated client's services.
    std::vector<std::string> handshakeCalls() {
        transport->settle();
        std::vector<std::string> kept;
        for (const auto& call : transport->calls.calls())
            if (call != "startReading" && call != "send:hostState" &&
                call != "send:networkStatus" && call != "send:agentList" &&
                call != "send:serviceList")
                kept.push_back(call);
        return kept;
    }

    static inline const Uuid kDeviceID = Uuid::random();

    // Installed first and removed last, so no session logs into a sink being swapped.
    test::LogCapture log;
    test::FakeServiceBundle bundle;
    // Held by the sessions' callbacks too: a session's last job may end after the test.
    std::shared_ptr<CallRecorder> events = std::make_shared<CallRecorder>();
    std::shared_ptr<FakeTransport> transport;
};

// One row per sequence of frames handed to a session that has not authenticated: what it asks of
// its transport, in order.
TEST_F(ClientSessionTest, WhatEachFrameBeforeAuthenticationAsksOfTheTransport) {
    struct Row {
        const char* name;
        std::vector<Frame> frames;
        std::vector<std::string> calls;
    };
    const Bytes wrongProof = Pairing::pinProof("000000", Bytes(32, 0));
    const std::vector<Row> rows = {
        {"a ping is answered with its own payload",
         {Frame{FrameType::ping, {1, 2, 3}}},
         {"frame:pong:3"}},
        {"input and file frames are dropped",
         {Frame{FrameType::input, {1}}, Frame{FrameType::file, {1}}},
         {}},
        {"an undecodable control frame is answered and the session goes on",
         {Frame{FrameType::control, {'{'}}, ControlCoder::frame(hello())},
         {"send:error", "send:helloAck"}},
        {"a request before the hello ends the connection",
         {ControlCoder::frame(M::RequestHostState{})},
         {"send:error", "end"}},
        {"another protocol version ends the connection",
         {ControlCoder::frame(hello(WireProtocol::kVersion + 1))},
         {"send:error", "end"}},
        {"a wrong PIN is answered and the session goes on",
         {ControlCoder::frame(hello()),
          ControlCoder::frame(M::PairRequest{PairRequest{wrongProof}})},
         {"send:helloAck", "send:pairResponse"}},
    };
    for (const auto& row : rows) {
        auto session = makeSession();
        for (const auto& frame : row.frames)
            transport->deliver(frame);
        EXPECT_EQ(handshakeCalls(), row.calls) << row.name;
        session->close();
        EXPECT_TRUE(events->waitFor("closed")) << row.name;
        events->clear();
    }
}

// Under a lockout the session refuses even the right PIN, acts on nothing more and has the
// transport end after a delay, rather than at once.
TEST_F(ClientSessionTest, ALockedOutPinEndsTheConnectionAfterTheDelay) {
    for (int i = 0; i < 10; ++i)
        bundle.pairing->recordFailure();
    auto session = makeSession();
    transport->deliver(hello());
    transport->deliver(rightPin());
    transport->deliver(rightPin()); // behind the refusal: not handed on
    EXPECT_EQ(handshakeCalls(),
              (std::vector<std::string>{"send:helloAck", "send:error", "endAfter(200ms)"}));
    EXPECT_TRUE(bundle.trustStore->trustedDevices().empty());
}

// What admission learns of a session that closes unproven: only a failed proof or a broken
// protocol counts against its address; a hello naming a device, waiting, leaving or pairing do not.
TEST_F(ClientSessionTest, OnlyAFailedProofOrABrokenProtocolCountsAsAFault) {
    struct Case {
        std::vector<std::string> inputs; // "hello", "hello(v3)", "pin", "wrongPin", "echo", "bye"
        bool faulted;
    };
    const std::vector<Case> cases = {
        {{"hello"}, false},        {{"hello", "bye"}, false},
        {{"hello", "pin"}, false}, {{"hello", "wrongPin"}, true},
        {{"hello(v3)"}, true},     {{"echo"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inputs.back());
        auto session = makeSession();
        for (const auto& input : c.inputs) {
            if (input == "hello")
                transport->deliver(hello());
            else if (input == "hello(v3)")
                transport->deliver(hello(3));
            else if (input == "pin")
                transport->deliver(rightPin());
            else if (input == "wrongPin")
                transport->deliver(M::PairRequest{PairRequest{Bytes(32, 1)}});
            else if (input == "echo")
                transport->deliver(M::EchoRequest{EchoProbe{}});
            else
                transport->deliver(M::Bye{});
        }
        transport->settle();
        EXPECT_EQ(session->faulted(), c.faulted);
    }
}

// The limits before authentication are lifted as the client authenticates, before anything its
// services push; an eviction on its way by then leaves it alone; when its transport ends, what it
// had running is ended once and the owner hears of it once.
TEST_F(ClientSessionTest, AuthenticationLiftsTheLimitsAndTheEndStopsWhatTheClientHeld) {
    auto session = makeSession();
    transport->deliver(hello());
    // What a hello names is no right: the session belongs to a device only once it proved itself.
    EXPECT_FALSE(session->provenDevice());
    EXPECT_FALSE(session->faulted());
    transport->deliver(rightPin());
    const auto proven = session->provenDevice();
    ASSERT_TRUE(proven);
    EXPECT_EQ(proven->deviceID, kDeviceID);
    EXPECT_EQ(proven->tokenBase64, bundle.trustStore->trustedDevices().at(0).tokenBase64);
    EXPECT_EQ(handshakeCalls(), (std::vector<std::string>{"send:helloAck", "send:pairResponse",
                                                          "send:helloAck", "liftPreAuthLimits"}));
    ASSERT_TRUE(transport->calls.waitFor("send:serviceList"));
    const auto calls = transport->calls.calls();
    EXPECT_LT(std::find(calls.begin(), calls.end(), "liftPreAuthLimits"),
              std::find(calls.begin(), calls.end(), "send:serviceList"));
    EXPECT_EQ(events->calls(), (std::vector<std::string>{"hello", "authenticated"}));
    EXPECT_EQ(session->summary().name, "iPad");
    EXPECT_EQ(session->displayDescription(), "iPad (192.0.2.7)");

    session->evict();
    transport->settle();
    EXPECT_EQ(transport->calls.count("abort"), 0u);

    transport->deliver(M::VideoTransport{50000});
    EXPECT_TRUE(transport->calls.waitFor("setVideoUDPPort(50000)"));
    transport->deliver(M::Bye{});
    ASSERT_TRUE(events->waitFor("closed"));
    EXPECT_EQ(transport->calls.count("end"), 1u);
    EXPECT_EQ(bundle.agents->calls.count("removeSink"), 1u);
    EXPECT_EQ(events->count("closed"), 1u);
    EXPECT_EQ(log.matching("client disconnected: iPad").size(), 1u);
}

// A client that says nothing is aborted at the hello deadline; one that said hello but never
// authenticated is ended (its replies still delivered) at the handshake deadline; one that
// authenticated outlives both. A client still waiting is evicted by an abort.
TEST_F(ClientSessionTest, DeadlinesAndEvictionEndOnlyClientsStillWaiting) {
    const ClientSession::Options shortDeadlines{.helloTimeout = 100ms, .handshakeTimeout = 400ms};
    auto silent = makeSession(shortDeadlines);
    auto silentTransport = transport;
    auto stalled = makeSession(shortDeadlines);
    auto stalledTransport = transport;
    stalledTransport->deliver(hello());
    auto paired = makeSession(shortDeadlines);
    auto pairedTransport = transport;
    pairedTransport->deliver(hello());
    pairedTransport->deliver(rightPin());
    auto evicted = makeSession();
    auto evictedTransport = transport;

    EXPECT_TRUE(silentTransport->calls.waitFor("abort"));
    EXPECT_TRUE(stalledTransport->calls.waitFor("end"));
    EXPECT_EQ(stalledTransport->calls.count("abort"), 0u);
    EXPECT_EQ(log.matching("no hello in time: 192.0.2.7:50123").size(), 1u);
    EXPECT_EQ(log.matching("handshake not finished in time: 192.0.2.7:50123").size(), 1u);
    EXPECT_TRUE(test::staysFalse([&] {
        return pairedTransport->calls.count("end") + pairedTransport->calls.count("abort") > 0;
    }));

    evicted->evict();
    EXPECT_TRUE(evictedTransport->calls.waitFor("abort"));
}

} // namespace
} // namespace zelto
