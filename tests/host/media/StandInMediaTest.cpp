// The stand-ins of the media services answer as services whose desktop facility is missing.
#include "host/media/StandInMedia.h"

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"
#include "tests/support/RecordingSink.h"

namespace zelto {
namespace {

using M = ControlMessage;

TEST(StandInStreamSessionTest, StartFailsWithStreamContentAndStaysEmpty) {
    test::LogCapture log;
    auto sink = std::make_shared<test::RecordingSink>();
    auto session = StandInStreamSession::create(StartStream{5, {}, {}}, sink);
    EXPECT_EQ(session->streamID(), 5u);
    session->start();
    ASSERT_TRUE(sink->calls.waitFor("send:error"));
    const auto sent = sink->messages();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(
        sent[0].as<M::Error>()->payload,
        (WireError{"stream.content", "stream 5: screen capture is not available on this host"}));
    EXPECT_EQ(log.matching("stream 5 failed: screen capture is not available").size(), 1u);
    EXPECT_EQ(session->currentContentRect(), Rect{});
    session->stop();
    session->start();                                 // stopped: no further notice
    EXPECT_EQ(session->currentContentRect(), Rect{}); // waits for the queue
    EXPECT_EQ(sink->calls.count(), 1u);
}

TEST(StandInAudioStreamerTest, SubscriptionsAreConfirmedButCarryNoAudio) {
    test::LogCapture log;
    auto streamer = std::make_shared<StandInAudioStreamer>();
    auto a = std::make_shared<test::RecordingSink>();
    auto b = std::make_shared<test::RecordingSink>();
    streamer->subscribe(a);
    streamer->subscribe(b);
    ASSERT_TRUE(a->calls.waitFor("send:audioControl"));
    ASSERT_TRUE(b->calls.waitFor("send:audioControl"));
    EXPECT_EQ(a->messages()[0], M(M::AudioControl{true}));

    streamer->unsubscribe(a, true);  // acknowledged
    streamer->unsubscribe(a, true);  // no longer subscribed: nothing
    streamer->unsubscribe(b, false); // teardown: no acknowledgement
    streamer->subscribe(a);          // the capture would start again
    ASSERT_TRUE(a->calls.waitForCount(3));
    const auto sent = a->messages();
    EXPECT_EQ(sent, (std::vector<M>{M::AudioControl{true}, M::AudioControl{false},
                                    M::AudioControl{true}}));
    EXPECT_EQ(b->calls.count(), 1u);
    // Logged each time the capture would have started: first subscriber, and again after empty.
    EXPECT_TRUE(log.waitForMatches("audio capture unavailable: ", 2));
    EXPECT_EQ(log.matching("audio capture unavailable: ").size(), 2u);
}

TEST(StandInInjectorAndClipboardTest, RefuseInputAndHoldNothing) {
    StandInInputInjector injector;
    EXPECT_FALSE(injector.isTrusted());
    StandInClipboardSync clipboard;
    clipboard.apply(ClipboardPayload{ClipboardContent{ClipboardContent::Text{"x"}}});
    EXPECT_FALSE(clipboard.currentPayload());
}

} // namespace
} // namespace zelto
