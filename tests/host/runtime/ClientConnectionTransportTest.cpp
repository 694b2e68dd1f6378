// The client connection's transport over real loopback sockets: reading and cutting frames,
// pings, the one send path with its droppable threshold, video over TCP or UDP, teardown and
// the summary texts.
#include "host/runtime/ClientConnection.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "host/runtime/UnsentBudget.h"
#include "host/services/files/FileChunkBuffers.h"
#include "kit/protocol/ControlCoder.h"
#include "kit/protocol/FileChunk.h"
#include "kit/protocol/VideoUDP.h"
#include "kit/protocol/WireProtocol.h"
#include "tests/host/runtime/ConnectionHarness.h"
#include "tests/support/Eventually.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackPair.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using test::ConnectionHarness;
using test::Peer;

// How long a read of a frame of many MiB may take: long past what a sanitizer build needs on a
// busy two-core machine (the read returns as soon as the frame is there).
constexpr std::chrono::seconds kBulkWait{120};
// For the tests that move many MiB before any hello: on a busy machine that takes longer than
// the host gives a client to say hello, and the deadline is not what they are about.
constexpr ClientSession::Options kNoHelloDeadline{std::chrono::minutes(10),
                                                  std::chrono::minutes(10)};

Bytes bytesOf(std::size_t n, std::uint8_t fill) {
    return Bytes(n, fill);
}

std::optional<WireError> asError(const std::optional<ControlMessage>& m) {
    if (!m || !m->is<ControlMessage::Error>())
        return std::nullopt;
    return m->as<ControlMessage::Error>()->payload;
}

class ConnectionTransportTest : public ::testing::Test {
protected:
    // Installed before the first connection and removed after the last has closed, so the log
    // sink is never swapped while a connection's thread may be logging.
    test::LogCapture log;
    test::FakeServiceBundle bundle;
    ConnectionHarness harness{bundle};
};

TEST_F(ConnectionTransportTest, PingBeforeHelloIsAnsweredWithTheSamePayloadAndMarksTheProbe) {
    auto peer = harness.connect();
    EXPECT_FALSE(peer.session->summary().lastProbe);
    Bytes payload = {0x00, 0xFF, 0x10, 0x42, 0x00};
    peer->sendFrame(FrameType::ping, payload);
    auto pong = peer->readFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->type, FrameType::pong);
    EXPECT_EQ(pong->payload, payload);
    EXPECT_TRUE(peer.session->summary().lastProbe);

    peer->sendFrame(FrameType::ping, {}); // an empty ping gets an empty pong
    pong = peer->readFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->type, FrameType::pong);
    EXPECT_TRUE(pong->payload.empty());
}

TEST_F(ConnectionTransportTest, UndecodableControlFrameIsAnsweredAndTheConnectionStaysOpen) {
    auto peer = harness.connect();
    for (const char* text : {"not json", "{}", "{\"bye\":null}", "[{\"bye\":{}}]"}) {
        peer->sendControlText(text);
        auto error = asError(peer->readControl());
        ASSERT_TRUE(error) << text;
        EXPECT_EQ(error->code, "proto.badJSON") << text;
        EXPECT_EQ(error->message, "undecodable control message") << text;
    }
    ASSERT_TRUE(harness.authenticate(peer));
    peer->sendControlText("{\"echoRequest\":{\"_0\":{\"seq\":1}}}"); // misses two fields
    auto error = asError(peer->readControl());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, "proto.badJSON");
    peer->sendControl(ControlMessage::EchoRequest{EchoProbe{2, 3, {}}});
    EXPECT_TRUE(peer->readUntil<ControlMessage::EchoReply>());
}

TEST_F(ConnectionTransportTest, InputAndFileFramesAreIgnoredBeforeAuthentication) {
    auto peer = harness.connect();
    bundle.streams->setDefaultContentRect({0, 0, 100, 100});
    const auto pointer =
        InputEvent(
            InputEvent::Pointer{1, PointerPhase::down, PointerButton::left, 0.5f, 0.5f, 1, 0, {}})
            .encoded();
    const auto chunk = FileChunk{Uuid::random(), 0, {1, 2, 3}}.encoded();
    peer->sendFrame(FrameType::input, pointer);
    peer->sendFrame(FrameType::file, chunk);
    EXPECT_TRUE(peer->quietFor(150ms));
    ASSERT_TRUE(harness.authenticate(peer)); // still usable
    EXPECT_EQ(bundle.injector->calls.count(), 0u);
    ASSERT_EQ(bundle.transfers().size(), 1u);
    EXPECT_EQ(bundle.transfers()[0]->calls.count(), 0u);

    // After authentication malformed payloads are dropped without a reply; good ones go on.
    peer->sendFrame(FrameType::input, Bytes{9});
    peer->sendFrame(FrameType::file, Bytes{1, 2, 3});
    peer->sendFrame(FrameType::file, chunk);
    EXPECT_TRUE(bundle.transfers()[0]->calls.waitFor("handleChunk(0,3)"));
    EXPECT_EQ(bundle.transfers()[0]->calls.calls(), std::vector<std::string>{"handleChunk(0,3)"});
    EXPECT_TRUE(peer->quietFor(100ms));
}

TEST_F(ConnectionTransportTest, AHoldOnReadingLetsTheReadUnderWayFinishThenReadsNothingUntilLetGo) {
    auto peer = harness.connect();
    ASSERT_TRUE(harness.authenticate(peer));
    auto first = peer.connection->holdReading();
    auto second = peer.connection->holdReading();
    peer->sendFrame(FrameType::ping, bytesFrom("under way"));
    auto pong = peer->readFrame(5s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->payload, bytesFrom("under way"));
    peer->sendFrame(FrameType::ping, bytesFrom("held"));
    EXPECT_TRUE(peer->quietFor(200ms));
    first.reset();
    EXPECT_TRUE(peer->quietFor(200ms)) << "one hold is still there";
    second.reset();
    pong = peer->readFrame(5s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->payload, bytesFrom("held"));
}

TEST_F(ConnectionTransportTest, FrameSplitAcrossReadsIsHandledOnceAfterTheSecondRead) {
    auto peer = harness.connect();
    const auto frame = encodeFrame(FrameType::ping, bytesFrom("abc"));
    peer->sendBytes(ByteView(frame).first(kFrameHeaderSize));
    EXPECT_TRUE(peer->quietFor(150ms));
    peer->sendBytes(ByteView(frame).subspan(kFrameHeaderSize));
    auto pong = peer->readFrame();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->payload, bytesFrom("abc"));
    EXPECT_TRUE(peer->quietFor(100ms));
}

TEST_F(ConnectionTransportTest, BadFrameHeaderClosesWithoutHandlingEarlierFramesOfTheSameRead) {
    struct Case {
        const char* name;
        Bytes header;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"unknown type 0x04", {0x04, 0, 0, 0, 0}, "deframe error: unknownType(4)"},
        {"length 33,554,433", {0x02, 0x02, 0x00, 0x00, 0x01}, "deframe error: oversized(33554433)"},
    };
    for (const auto& c : cases) {
        const auto before = log.matching(c.logged).size();
        auto peer = harness.connect();
        auto bytes = encodeFrame(FrameType::ping, bytesFrom("early"));
        bytes.insert(bytes.end(), c.header.begin(), c.header.end());
        peer->sendBytes(bytes);
        std::vector<Frame> received;
        EXPECT_TRUE(peer->waitForClose(test::TestClient::kWait, &received)) << c.name;
        EXPECT_TRUE(received.empty()) << c.name; // the ping before the bad header got no pong
        EXPECT_TRUE(peer.events->waitFor("closed")) << c.name;
        EXPECT_EQ(log.matching(c.logged).size(), before + 1) << c.name;
    }
}

TEST_F(ConnectionTransportTest, ALengthOfExactly32MiBIsNotABadHeader) {
    auto peer = harness.connect();
    ASSERT_TRUE(harness.authenticate(peer)); // before authentication 64 KiB is the limit
    // Only the header: the connection waits for the payload instead of closing.
    peer->sendBytes(Bytes{0x02, 0x02, 0x00, 0x00, 0x00});
    EXPECT_TRUE(peer->quietFor(150ms));
    EXPECT_EQ(peer.events->count("closed"), 0u);
}

// The droppable rule, with the writer held back so the outstanding bytes are exact.
TEST_F(ConnectionTransportTest, DroppableFramesAreDiscardedOnlyAboveTwelveMiBOutstanding) {
    harness.options = kNoHelloDeadline;
    struct Case {
        std::int64_t outstanding; // made by one non-droppable frame
        bool droppableSent;
        bool backpressured;
    };
    const std::vector<Case> cases = {
        {12582912, true, false},
        {12582913, false, true},
    };
    for (const auto& c : cases) {
        // The host-wide unsent count also holds what connections of earlier tests still hold
        // until they are deleted (later on a busy machine): above its bound a backlog of 12 MiB
        // would count as behind already.
        ASSERT_TRUE(test::eventually([] { return UnsentBudget::host().total() == 0; }, kBulkWait))
            << UnsentBudget::host().total();
        auto peer = harness.connect();
        auto& conn = *peer.connection;
        conn.setWritesPausedForTesting(true);
        const auto bulk = bytesOf(static_cast<std::size_t>(c.outstanding) - kFrameHeaderSize, 0x5A);
        conn.sendFrame(FrameType::file, bulk, false);
        EXPECT_EQ(conn.outstandingBytesForTesting(), c.outstanding);
        EXPECT_EQ(conn.isBackpressured(), c.backpressured) << c.outstanding;

        conn.sendFrame(FrameType::audio, {1, 2, 3}, true);
        const auto afterAudio = c.outstanding + (c.droppableSent ? 8 : 0);
        EXPECT_EQ(conn.outstandingBytesForTesting(), afterAudio) << c.outstanding;
        conn.sendVideo(VideoPacket{7, {}, 99, {4}}, true); // a droppable video frame, over TCP
        conn.sendFrame(FrameType::terminal, {5}, false);   // never dropped
        conn.setWritesPausedForTesting(false);

        std::vector<FrameType> types;
        for (;;) {
            auto f = peer->readFrame(kBulkWait);
            ASSERT_TRUE(f) << c.outstanding;
            types.push_back(f->type);
            if (f->type == FrameType::terminal)
                break;
        }
        std::vector<FrameType> expected = {FrameType::file};
        if (c.droppableSent)
            expected.push_back(FrameType::audio); // the video came after it: above the line
        expected.push_back(FrameType::terminal);
        EXPECT_EQ(types, expected) << c.outstanding;
        EXPECT_TRUE(peer->quietFor(50ms));
    }
}

TEST_F(ConnectionTransportTest, BackpressureIsFalseOnceClosedWhateverIsOutstanding) {
    harness.options = kNoHelloDeadline;
    auto peer = harness.connect();
    auto& conn = *peer.connection;
    conn.setWritesPausedForTesting(true);
    conn.sendFrame(FrameType::file, bytesOf(13 * 1024 * 1024, 1), false);
    // The send is queued; once it has run, the count that isBackpressured reads shows it.
    EXPECT_GT(conn.outstandingBytesForTesting(), ClientConnection::kDroppableThreshold);
    EXPECT_TRUE(conn.isBackpressured());
    peer->shutdownSend(); // end of stream: teardown
    ASSERT_TRUE(peer.events->waitFor("closed"));
    EXPECT_GT(conn.outstandingBytesForTesting(), ClientConnection::kDroppableThreshold);
    EXPECT_FALSE(conn.isBackpressured());
}

// Before authentication a peer that sends pings and reads no pongs makes the host stop reading
// once the pongs waiting for it pass the bound, not buffer on; reading resumes as they drain.
TEST_F(ConnectionTransportTest, BeforeAuthenticationReadsWaitForTheWriteQueueToDrain) {
    harness.options = kNoHelloDeadline;
    auto peer = harness.connect();
    auto& conn = *peer.connection;
    conn.setWritesPausedForTesting(
        true); // the pongs stay queued, as behind a peer that never reads
    constexpr int kPings = 24;
    const auto ping = bytesOf(60000, 7);
    std::thread sender([&] {
        for (int i = 0; i < kPings; ++i)
            peer->sendFrame(FrameType::ping, ping);
    });
    ASSERT_TRUE(test::eventually(
        [&] { return conn.outstandingBytesForTesting() > ClientConnection::kMaxPreAuthBacklog; },
        kBulkWait));
    // Past the bound the connection reads no further: what it holds stays within the bound and
    // the frames of the read that crossed it.
    const auto limit = ClientConnection::kMaxPreAuthBacklog +
                       2 * static_cast<std::int64_t>(ClientConnection::kMaxPreAuthRead);
    EXPECT_TRUE(test::staysFalse([&] { return conn.outstandingBytesForTesting() > limit; },
                                 test::kQuietWindow));
    const auto held = conn.outstandingBytesForTesting();
    EXPECT_LE(held, limit);
    EXPECT_LT(held, kPings * static_cast<std::int64_t>(ping.size()));

    // As the pongs go out, reading goes on: every ping is answered.
    conn.setWritesPausedForTesting(false);
    int pongs = 0;
    while (pongs < kPings) {
        auto frame = peer->readFrame(kBulkWait);
        ASSERT_TRUE(frame) << pongs;
        if (frame->type == FrameType::pong) {
            EXPECT_EQ(frame->payload, ping);
            ++pongs;
        }
    }
    sender.join();
    EXPECT_EQ(peer.events->count("closed"), 0u);
}

// A sender that found the client behind is resumed once the backlog is back at the threshold:
// at once when it already is, never when the client goes first.
TEST_F(ConnectionTransportTest, ASenderWaitingForTheBacklogIsResumedWhenItDrains) {
    harness.options = kNoHelloDeadline;
    auto peer = harness.connect();
    auto& conn = *peer.connection;
    std::atomic<int> resumed{0};
    conn.whenDrained([&] { resumed.fetch_add(1); }); // nothing outstanding: soon
    EXPECT_TRUE(test::eventually([&] { return resumed.load() != 0; }, kBulkWait));
    EXPECT_EQ(resumed.load(), 1);

    conn.setWritesPausedForTesting(true);
    const auto bulk = bytesOf(13 * 1024 * 1024, 3);
    conn.sendFrame(FrameType::file, bulk, false);
    conn.whenDrained([&] { resumed.fetch_add(1); });
    EXPECT_GT(conn.outstandingBytesForTesting(), ClientConnection::kDroppableThreshold);
    // Still behind: held.
    EXPECT_TRUE(test::staysFalse([&] { return resumed.load() != 1; }, test::kQuietWindow));
    conn.setWritesPausedForTesting(false);
    auto f = peer->readFrame(kBulkWait);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, bulk);
    EXPECT_TRUE(test::eventually([&] { return resumed.load() != 1; }, kBulkWait));
    EXPECT_EQ(resumed.load(), 2);

    // Behind, then gone: the waiting resume is let go of without running.
    conn.setWritesPausedForTesting(true);
    conn.sendFrame(FrameType::file, bulk, false);
    auto token = std::make_shared<int>(0);
    conn.whenDrained([&, token] { resumed.fetch_add(1); });
    EXPECT_GT(conn.outstandingBytesForTesting(), ClientConnection::kDroppableThreshold);
    std::weak_ptr<int> watch = token;
    token.reset();
    EXPECT_FALSE(watch.expired()); // held by the waiting resume
    peer->shutdownSend();
    ASSERT_TRUE(peer.events->waitFor("closed"));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(resumed.load(), 2);
}

// Frames larger than any read, and many small ones behind them, arrive whole whatever size the
// read buffer has grown or shrunk to between them.
TEST_F(ConnectionTransportTest, LargeAndSmallFramesInOneStreamArriveWhole) {
    auto peer = harness.connect();
    ASSERT_TRUE(harness.authenticate(peer));
    Bytes stream;
    std::vector<Bytes> payloads;
    for (std::size_t size : {std::size_t(3), std::size_t(700000), std::size_t(1),
                             std::size_t(300000), std::size_t(4096), std::size_t(0)}) {
        Bytes payload(size);
        for (std::size_t i = 0; i < size; ++i)
            payload[i] = static_cast<std::uint8_t>(i * 7 + size);
        payloads.push_back(payload);
        const auto frame = encodeFrame(FrameType::ping, payload);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // Payloads of up to a mebibyte are received into recycled buffers: stale bytes there must
    // not show through.
    for (int i = 0; i < 2; ++i)
        fileChunkBuffers().give(Bytes(1 << 20, 0xEE));
    for (int round = 0; round < 2; ++round) {
        peer->sendBytes(stream);
        for (const auto& payload : payloads) {
            auto pong = peer->readFrame();
            ASSERT_TRUE(pong);
            EXPECT_EQ(pong->type, FrameType::pong);
            EXPECT_EQ(pong->payload, payload) << payload.size();
        }
    }
}

// A written file frame's buffer goes back to the chunk pool, for the next chunk a download reads;
// the buffers of other frames are freed as usual.
TEST_F(ConnectionTransportTest, AWrittenFileFrameGivesItsBufferBackToTheChunkPool) {
    auto peer = harness.connect();
    auto& conn = *peer.connection;
    BufferPool& pool = fileChunkBuffers();
    while (pool.keptBytes() > 0)
        (void)pool.take(0);
    Bytes other = bytesOf(300000, 1), chunk = bytesOf(300000, 2);
    const std::uint8_t* chunkStart = chunk.data();
    conn.sendFrame(FrameType::terminal, std::move(other), false);
    conn.sendFrame(FrameType::file, std::move(chunk), false);
    for (const FrameType type : {FrameType::terminal, FrameType::file}) {
        auto f = peer->readFrame(kBulkWait);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->type, type);
        EXPECT_EQ(f->payload.size(), 300000u);
    }
    // The writer hears of its write's end after the peer may already have read it.
    EXPECT_TRUE(test::eventually([&] { return pool.keptBytes() != 0; }));
    EXPECT_EQ(pool.keptBytes(), 300000u);
    EXPECT_EQ(pool.take(300000).data(), chunkStart);
}

// Every client refuses a frame above the protocol's limit by dropping its session: such a message
// is never sent, and the log says which; one just within the limit goes as it is.
TEST_F(ConnectionTransportTest, AControlMessageAboveTheFrameLimitIsNeverEncodedForSending) {
    const auto sized = [](std::size_t text) {
        return ControlMessage{ControlMessage::Error{WireError("x", std::string(text, 'a'))}};
    };
    const auto within = ClientConnection::encodedControl(sized(1000));
    ASSERT_TRUE(within);
    const auto overhead = within->size() - kFrameHeaderSize - 1000;
    const auto limit = static_cast<std::size_t>(WireProtocol::kMaxFrameLength);
    const auto atLimit = ClientConnection::encodedControl(sized(limit - overhead));
    ASSERT_TRUE(atLimit);
    EXPECT_EQ(atLimit->size() - kFrameHeaderSize, limit);
    EXPECT_FALSE(ClientConnection::encodedControl(sized(limit - overhead + 1)));
    EXPECT_EQ(log.matching("error of 33554433 bytes not sent: above the frame limit").size(), 1u);
}

TEST_F(ConnectionTransportTest, AClientMoreThan64MiBBehindIsClosed) {
    // 64 MiB queued before any hello: on a busy sanitizer build the first writes to so many new
    // pages alone took seconds, past the hello deadline (10 s from the connection), which then
    // closed the connection first. The bytes are made before the connection, which has no hello
    // deadline; what earlier tests' connections still hold counts against the host-wide bound.
    harness.options = kNoHelloDeadline;
    Bytes backlog = bytesOf(64 * 1024 * 1024 - kFrameHeaderSize, 2);
    ASSERT_TRUE(test::eventually([] { return UnsentBudget::host().total() == 0; }, kBulkWait))
        << UnsentBudget::host().total();
    auto peer = harness.connect();
    auto& conn = *peer.connection;
    conn.setWritesPausedForTesting(true);
    conn.sendFrame(FrameType::file, std::move(backlog), false);
    EXPECT_EQ(conn.outstandingBytesForTesting(), ClientConnection::kMaxBacklog); // at the limit
    EXPECT_EQ(peer.events->count("closed"), 0u);
    conn.sendFrame(FrameType::terminal, {1}, false); // one byte past it
    EXPECT_TRUE(peer.events->waitFor("closed", kBulkWait));
    EXPECT_TRUE(peer->waitForClose(kBulkWait));
    EXPECT_EQ(log.matching("too far behind").size(), 1u);
    // Whoever runs the host is told why the session ended, on its terminal too.
    EXPECT_NE(log.standardError().find("too far behind"), std::string::npos) << log.standardError();
}

TEST_F(ConnectionTransportTest, VideoTravelsOverUdpOnceAnnouncedExceptCodecConfiguration) {
    auto peer = harness.connect();
    ASSERT_TRUE(harness.authenticate(peer));
    auto& conn = *peer.connection;
    test::UdpReceiver udp;
    auto announce = [&](std::uint16_t port) {
        peer->sendControl(ControlMessage::VideoTransport{port});
        // The echo is handled after the announcement's work item has run.
        peer->sendControl(ControlMessage::EchoRequest{EchoProbe{port, 0, {}}});
        ASSERT_TRUE(peer->readUntil<ControlMessage::EchoReply>());
    };
    announce(udp.port());

    const VideoPacket config{3, VideoPacketFlags::codecConfig, 0, {0xC0, 0xF1}};
    conn.sendVideo(config, false);
    auto tcp = peer->readFrame();
    ASSERT_TRUE(tcp);
    EXPECT_EQ(tcp->type, FrameType::video);
    EXPECT_EQ(VideoPacket::decode(tcp->payload), config);

    auto receiveFrameID = [&](test::UdpReceiver& receiver) -> std::optional<std::uint32_t> {
        auto datagram = receiver.receive();
        if (!datagram)
            return std::nullopt;
        auto fragment = VideoUDP::parse(*datagram);
        if (!fragment)
            return std::nullopt;
        return fragment->frameID;
    };
    conn.sendVideo(VideoPacket{3, VideoPacketFlags::keyframe, 1000, {1, 2, 3}}, false);
    EXPECT_EQ(receiveFrameID(udp), 1u);
    conn.sendVideo(VideoPacket{3, {}, 2000, {4}}, true);
    EXPECT_EQ(receiveFrameID(udp), 2u);

    // A new port keeps the frame ids going.
    test::UdpReceiver second;
    announce(second.port());
    conn.sendVideo(VideoPacket{3, {}, 3000, {5}}, true);
    EXPECT_EQ(receiveFrameID(second), 3u);
    EXPECT_TRUE(peer->quietFor(50ms)); // nothing of it came over TCP

    // Port 0 closes the side channel: video goes back to TCP.
    announce(0);
    const VideoPacket later{3, {}, 4000, {6}};
    conn.sendVideo(later, true);
    tcp = peer->readFrame();
    ASSERT_TRUE(tcp);
    EXPECT_EQ(tcp->type, FrameType::video);
    EXPECT_EQ(VideoPacket::decode(tcp->payload), later);
    EXPECT_FALSE(second.receive(50ms));
}

TEST_F(ConnectionTransportTest, CloseSendsByeThenEndsTheStreamAndSendsNothingAfterwards) {
    auto peer = harness.connect();
    peer.connection->close();
    peer.connection->close(); // a second close does nothing
    ASSERT_TRUE(peer.events->waitFor("closed"));
    peer.connection->sendFrame(FrameType::terminal, {1}, false); // after the teardown: dropped
    peer.connection->send(ControlMessage::Bye{});
    std::vector<Frame> frames;
    ASSERT_TRUE(peer->waitForClose(test::TestClient::kWait, &frames));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(ControlCoder::decode(frames[0].payload), ControlMessage(ControlMessage::Bye{}));
    EXPECT_EQ(peer.events->count("closed"), 1u);
}

// The client ends its sending side while the host is still writing out what it queued before the
// close: those frames and the bye still arrive, then the stream ends.
TEST_F(ConnectionTransportTest, EndOfStreamWhileClosingStillDeliversWhatWasQueued) {
    auto peer = harness.connect();
    auto& conn = *peer.connection;
    conn.setWritesPausedForTesting(true); // a slow client: nothing has left yet
    conn.sendFrame(FrameType::terminal, {1, 2, 3}, false);
    conn.close();
    ASSERT_TRUE(peer.events->waitFor("closed"));
    peer->shutdownSend();
    EXPECT_TRUE(peer->quietFor(300ms)); // the host keeps the connection for its last frames
    conn.setWritesPausedForTesting(false);
    std::vector<Frame> frames;
    ASSERT_TRUE(peer->waitForClose(test::TestClient::kWait, &frames));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, FrameType::terminal);
    EXPECT_EQ(ControlCoder::decode(frames[1].payload), ControlMessage(ControlMessage::Bye{}));
}

TEST_F(ConnectionTransportTest, OnCloseRunsOnceWhateverEndsTheConnection) {
    auto peer = harness.connect();
    ASSERT_TRUE(harness.authenticate(peer));
    peer->sendControl(ControlMessage::Bye{});
    peer.connection->close();
    peer->shutdownSend();
    ASSERT_TRUE(peer->waitForClose());
    ASSERT_TRUE(peer.events->waitFor("closed"));
    EXPECT_TRUE(bundle.agents->calls.waitFor("removeSink"));
    EXPECT_EQ(peer.events->count("closed"), 1u);
    EXPECT_EQ(bundle.agents->calls.count("removeSink"), 1u);
    EXPECT_EQ(bundle.audio->calls.count("unsubscribe(ack=0)"), 1u);
    EXPECT_EQ(bundle.transfers()[0]->calls.count("abortAll"), 1u);
}

TEST_F(ConnectionTransportTest, TeardownStopsEveryStreamAndLeavesOthersAlone) {
    auto peer = harness.connect();
    auto other = harness.connect();
    ASSERT_TRUE(harness.authenticate(peer));
    ASSERT_TRUE(harness.authenticate(other, ConnectionHarness::device("Phone")));
    for (std::uint32_t id : {1u, 2u})
        peer->sendControl(ControlMessage::StartStream{StartStream{id, {}, {}}});
    other->sendControl(ControlMessage::StartStream{StartStream{9, {}, {}}});
    auto& calls = bundle.streams->calls();
    ASSERT_TRUE(calls.waitFor("stream2.start"));
    ASSERT_TRUE(calls.waitFor("stream9.start"));
    peer->shutdownSend();
    EXPECT_TRUE(calls.waitFor("stream1.stopAndWait"));
    EXPECT_TRUE(calls.waitFor("stream2.stopAndWait"));
    EXPECT_EQ(calls.count("stream9.stopAndWait"), 0u);
    EXPECT_EQ(calls.count("stream9.stop"), 0u);
}

TEST_F(ConnectionTransportTest, SummaryAndDisplayTextFollowTheHandshake) {
    auto peer = harness.connect();
    auto summary = peer.session->summary();
    EXPECT_EQ(summary.name, "connecting…");
    EXPECT_EQ(summary.endpoint, "127.0.0.1");
    EXPECT_FALSE(summary.lastProbe);
    EXPECT_LE(summary.since, Date::now());
    EXPECT_EQ(peer.session->displayDescription(), "127.0.0.1");

    ASSERT_TRUE(ConnectionHarness::hello(peer, ConnectionHarness::device("iPad")));
    EXPECT_EQ(peer.session->summary().name, "iPad");
    EXPECT_EQ(peer.session->displayDescription(), "iPad (127.0.0.1)");
}

TEST(ConnectionEndpointTest, IPv4MappedPeersAreShownAsPlainIPv4) {
    test::FakeServiceBundle bundle;
    std::unique_ptr<ConnectionHarness> harness;
    try {
        harness = std::make_unique<ConnectionHarness>(bundle, "::");
    } catch (const std::system_error&) {
        GTEST_SKIP() << "no IPv6 on this machine";
    }
    auto peer = harness->connect(); // to 127.0.0.1 on a dual-stack listener
    EXPECT_EQ(peer.session->summary().endpoint, "127.0.0.1");
    EXPECT_EQ(peer.session->displayDescription(), "127.0.0.1");
}

} // namespace
} // namespace zelto

namespace zelto {
namespace {

// Before authentication every frame type is held to 64 KiB; a ping within it is still echoed, and
// after authentication a 32 MiB ping is echoed whole.
TEST_F(ConnectionTransportTest, EveryFrameTypeIsLimitedBeforeAuthentication) {
    struct Row {
        FrameType type;
        std::size_t payload;
        bool closes;
    };
    const std::vector<Row> rows = {
        {FrameType::ping, 64 * 1024, false},    {FrameType::ping, 1 << 20, true},
        {FrameType::ping, 64 * 1024 + 1, true}, {FrameType::input, 1 << 20, true},
        {FrameType::file, 1 << 20, true},       {FrameType::video, 64 * 1024 + 1, true},
        {FrameType::pong, 1 << 20, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(frameTypeName(row.type)) + " " + std::to_string(row.payload));
        auto peer = harness.connect();
        peer->sendFrame(row.type, bytesOf(row.payload, 0x33));
        if (row.closes) {
            std::vector<Frame> frames;
            EXPECT_TRUE(peer->waitForClose(test::TestClient::kWait, &frames));
            EXPECT_TRUE(frames.empty());
        } else {
            auto pong = peer->readFrame();
            ASSERT_TRUE(pong);
            EXPECT_EQ(pong->type, FrameType::pong);
            EXPECT_EQ(pong->payload.size(), row.payload);
            EXPECT_TRUE(peer->quietFor(20ms));
        }
    }
    auto peer = harness.connect();
    ASSERT_TRUE(harness.authenticate(peer));
    const auto big = bytesOf(32 * 1024 * 1024, 0x44);
    peer->sendFrame(FrameType::ping, big);
    auto pong = peer->readFrame(30s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->type, FrameType::pong);
    EXPECT_EQ(pong->payload, big);
}

// A peer that vanishes is found out by TCP itself: keepalive probes while idle and a limit on
// unacknowledged data while sending.
TEST(ConnectionKeepAlive, EveryClientSocketProbesAVanishedPeer) {
    test::LogCapture log;
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    test::TestClient client(acceptor.local_endpoint());
    auto accepted = test::acceptFrom(acceptor, client.localEndpoint());
    // The same socket seen through a second descriptor: its options are the connection's.
    const int view = ::dup(accepted.native_handle());
    ASSERT_GE(view, 0);
    auto connection = ClientConnection::create(std::move(accepted), {});
    auto option = [&](int level, int name) {
        int value = -1;
        socklen_t size = sizeof value;
        EXPECT_EQ(::getsockopt(view, level, name, &value, &size), 0);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 30);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 60000);
    ::close(view);
    connection.reset();
}

} // namespace
} // namespace zelto
