#include "host/media/LinkPacer.h"

#include <gtest/gtest.h>

namespace zelto {
namespace {

constexpr std::int64_t kInterval = 16'667; // 60 frames a second
constexpr std::int64_t kAsked = 13'000'000;

// A link whose connection has learnt it drains `bytesPerSecond`, with `unsent` bytes waiting, seen
// every frame interval.
struct FakeLink {
    std::int64_t now = 1'000'000;
    std::int64_t delivered = 0;

    StreamOutputSink::LinkStatus step(std::int64_t bytesPerSecond, std::int64_t unsent) {
        now += kInterval;
        delivered += bytesPerSecond * kInterval / 1'000'000;
        return {.unsentBytes = unsent,
                .deliveredBytes = delivered,
                .atMicros = now,
                .drainRate = bytesPerSecond};
    }
};

TEST(LinkPacer, WithoutAStatusNothingIsPaced) {
    LinkPacer pacer;
    for (int i = 0; i < 10; ++i) {
        const auto d = pacer.tick(std::nullopt, kAsked, kInterval);
        EXPECT_TRUE(d.capture);
        EXPECT_EQ(d.bitRateCap, 0);
    }
}

TEST(LinkPacer, AnIdleFastLinkIsLeftAlone) {
    LinkPacer pacer;
    FakeLink link;
    for (int i = 0; i < 120; ++i) {
        const auto d = pacer.tick(link.step(1'600'000, 2'000), kAsked, kInterval);
        EXPECT_TRUE(d.capture);
        EXPECT_EQ(d.bitRateCap, 0);
    }
}

// 10 Mbit/s (1.25 MB/s) with 200 KB waiting: 160 ms, far over two frame intervals.
TEST(LinkPacer, ABackedUpLinkSkipsCapturesAndCapsUnderItsRate) {
    LinkPacer pacer;
    FakeLink link;
    LinkPacer::Decision d;
    for (int i = 0; i < 30; ++i)
        d = pacer.tick(link.step(1'250'000, 200'000), kAsked, kInterval);
    EXPECT_FALSE(d.capture);
    EXPECT_EQ(pacer.drainRate(), 1'250'000) << "the connection's estimate, as it is";
    EXPECT_NEAR(static_cast<double>(d.bitRateCap), 10'000'000 * LinkPacer::kShareOfLink,
                10'000'000 * 0.03);

    // Less than two intervals' worth waiting (20 KB is 16 ms): capture again, cap kept.
    d = pacer.tick(link.step(1'250'000, 20'000), kAsked, kInterval);
    EXPECT_TRUE(d.capture);
    EXPECT_GT(d.bitRateCap, 0);
}

TEST(LinkPacer, ACapUnderTheClientsRateNeverGoesAboveIt) {
    LinkPacer pacer;
    FakeLink link;
    // The link is busy but carries more than the client asked: no cap.
    for (int i = 0; i < 30; ++i) {
        const auto d = pacer.tick(link.step(5'000'000, 200'000), 2'000'000, kInterval);
        EXPECT_EQ(d.bitRateCap, 0);
    }
}

// Once the queue stays clear the cap rises by half every half second, then is lifted at the
// client's rate: back to the client's quality within a few seconds of a link of 10 Mbit/s
// turning fast.
TEST(LinkPacer, AClearQueueRaisesTheCapStepByStepUntilLifted) {
    constexpr std::int64_t kFastAsked = 30'000'000; // several steps above the link's 8 Mbit/s
    LinkPacer pacer;
    FakeLink link;
    LinkPacer::Decision d;
    for (int i = 0; i < 30; ++i)
        d = pacer.tick(link.step(1'250'000, 200'000), kFastAsked, kInterval);
    const auto capped = d.bitRateCap;
    ASSERT_GT(capped, 0);
    std::int64_t last = capped;
    int raises = 0;
    std::int64_t liftedAfter = 0;
    const auto clearFrom = link.now;
    for (int i = 0; i < 600 && d.bitRateCap != 0; ++i) {
        d = pacer.tick(link.step(1'000'000, 0), kFastAsked, kInterval);
        if (d.bitRateCap > last)
            ++raises;
        if (d.bitRateCap != 0) {
            EXPECT_GE(d.bitRateCap, last); // never down while the queue is clear
            last = d.bitRateCap;
        } else {
            liftedAfter = link.now - clearFrom;
        }
    }
    EXPECT_EQ(d.bitRateCap, 0);
    EXPECT_GE(raises, 2);
    EXPECT_LE(liftedAfter, 5'000'000);
}

// While bytes wait the cap follows the link's measured rate either way: no ratchet down on a
// slow patch, no cap left under a link that is now faster but still full.
TEST(LinkPacer, ABusyLinkSetsTheCapToItsRateEitherWay) {
    LinkPacer pacer;
    FakeLink link;
    LinkPacer::Decision d;
    for (int i = 0; i < 40; ++i)
        d = pacer.tick(link.step(500'000, 100'000), kAsked, kInterval);
    EXPECT_NEAR(static_cast<double>(d.bitRateCap), 4'000'000 * LinkPacer::kShareOfLink,
                4'000'000 * 0.05);
    for (int i = 0; i < 60; ++i)
        d = pacer.tick(link.step(1'000'000, 200'000), kAsked, kInterval);
    EXPECT_NEAR(static_cast<double>(d.bitRateCap), 8'000'000 * LinkPacer::kShareOfLink,
                8'000'000 * 0.05);
}

// A key frame's burst or a reader's stall holds captures back but leaves the rate alone.
TEST(LinkPacer, AShortWaitSkipsCapturesWithoutCapping) {
    LinkPacer pacer;
    FakeLink link;
    for (int i = 0; i < 30; ++i)
        pacer.tick(link.step(1'250'000, 0), kAsked, kInterval);
    LinkPacer::Decision d;
    for (int i = 0; i < 6; ++i) { // 100 ms of 400 KB waiting (320 ms of the link)
        d = pacer.tick(link.step(1'250'000, 400'000), kAsked, kInterval);
        EXPECT_FALSE(d.capture);
    }
    EXPECT_EQ(d.bitRateCap, 0);
    d = pacer.tick(link.step(1'250'000, 0), kAsked, kInterval);
    EXPECT_TRUE(d.capture);
    EXPECT_EQ(d.bitRateCap, 0);
}

TEST(LinkPacer, BeforeTheRateIsKnownOnlyAPileUpHoldsCapturesBack) {
    LinkPacer pacer;
    const StreamOutputSink::LinkStatus first{100'000, 0, 1'000'000};
    EXPECT_TRUE(pacer.tick(first, kAsked, kInterval).capture);
    const StreamOutputSink::LinkStatus piled{1'000'000, 0, 1'001'000};
    EXPECT_FALSE(pacer.tick(piled, kAsked, kInterval).capture);
}

// Beside a download the connection keeps its bulk window waiting: 10 Mbit/s with 125 KB of bulk
// allowed and 200 KB waiting in all (160 ms). Alone that skips every capture; beside the bulk the
// stream keeps capturing, capped to its share of the link so the download keeps the rest.
TEST(LinkPacer, BesideADownloadPicturesKeepComingAtTheirShareOfTheLink) {
    LinkPacer pacer;
    FakeLink link;
    LinkPacer::Decision d;
    for (int i = 0; i < 30; ++i) {
        auto status = link.step(1'250'000, 200'000);
        status.bulkBytes = 125'000;
        d = pacer.tick(status, kAsked, kInterval);
    }
    EXPECT_TRUE(d.capture);
    EXPECT_NEAR(static_cast<double>(d.bitRateCap), 10'000'000 * LinkPacer::kShareBesideBulk,
                10'000'000 * 0.03);

    // More than the bulk window, the link's own queue and two intervals: skipped as alone.
    auto status = link.step(1'250'000, 600'000);
    status.bulkBytes = 125'000;
    EXPECT_FALSE(pacer.tick(status, kAsked, kInterval).capture);
}

} // namespace
} // namespace zelto
