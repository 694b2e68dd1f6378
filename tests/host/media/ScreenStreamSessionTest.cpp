#include "host/media/ScreenStreamSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "host/media/EncoderGroup.h"
#include "tests/support/Eventually.h"
#include "tests/support/FakeScreenContent.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/VideoDecoding.h"

namespace zelto {
namespace {

using namespace std::chrono_literals;
using test::FakeScreenContent;
using test::RecordingSink;

constexpr std::uint32_t kScreenStream = 3;

ShareableContent oneDisplay() {
    ShareableContent content;
    content.displays.push_back(ContentDisplay{5, "screen", Rect{0, 0, 64, 48}, 64, 48, 1.0, true});
    content.windows.push_back(ContentWindow{77, 0, Rect{0, 0, 30, 30}, "w", std::nullopt, true});
    content.applications.push_back(ContentApplication{"Firefox", "Firefox", 10, true});
    return content;
}

StartStream request(StreamTarget target, std::int64_t maxDimension = 1920,
                    VideoCodec codec = VideoCodec::h264) {
    return StartStream{kScreenStream, std::move(target),
                       StreamConfig{maxDimension, 30, codec, 0.5, false}};
}

struct ScreenSessionFixture {
    std::shared_ptr<FakeScreenContent> content = std::make_shared<FakeScreenContent>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::shared_ptr<StreamSession> session;

    void start(const StartStream& r) {
        session = ScreenStreamSession::create(r, sink, content);
        session->start();
    }
    // Every streamStarted so far.
    std::vector<StreamStarted> started() const {
        std::vector<StreamStarted> out;
        for (const auto& m : sink->messages())
            if (const auto* s = m.as<ControlMessage::StreamStarted>())
                out.push_back(s->payload);
        return out;
    }
    std::vector<WireError> errors() const {
        std::vector<WireError> out;
        for (const auto& m : sink->messages())
            if (const auto* e = m.as<ControlMessage::Error>())
                out.push_back(e->payload);
        return out;
    }
    // Capture polls so far: each tick of the stream's capture timer is one.
    int polls() const {
        std::lock_guard lock(content->script->mutex);
        return content->script->polls;
    }
    bool waitForVideos(std::size_t n) const {
        return waitFor([&] { return sink->videos().size() >= n; });
    }
    template <class F> static bool waitFor(F f) { return test::eventually(f); }
};

TEST(ScreenStreamSessionErrors, EachFailureSendsItsCodeAndMessageAndStops) {
    struct Case {
        const char* what;
        StreamTarget target;
        std::function<void(FakeScreenContent&)> setUp;
        const char* code;
        const char* message;
    };
    const Case cases[] = {
        {"unknown display", StreamTarget{StreamTarget::Display{9}},
         [](FakeScreenContent& c) { c.setContent(oneDisplay()); }, "stream.target",
         "stream 3: display 9 not found"},
        {"no displays", StreamTarget{StreamTarget::Unified{}},
         [](FakeScreenContent& c) { c.setContent(ShareableContent{}); }, "stream.target",
         "stream 3: no displays available"},
        {"closed window", StreamTarget{StreamTarget::Window{78}},
         [](FakeScreenContent& c) { c.setContent(oneDisplay()); }, "stream.target",
         "stream 3: window 78 not found"},
        {"app not running", StreamTarget{StreamTarget::App{"Gimp"}},
         [](FakeScreenContent& c) { c.setContent(oneDisplay()); }, "stream.target",
         "stream 3: app Gimp not running"},
        {"content error", StreamTarget{StreamTarget::Unified{}},
         [](FakeScreenContent& c) { c.setFailure("cannot open X display :99"); }, "stream.content",
         "stream 3: cannot open X display :99"},
        {"content without a reason", StreamTarget{StreamTarget::Unified{}},
         [](FakeScreenContent& c) { c.setFailure(""); }, "stream.content",
         "stream 3: no shareable content (no X display?)"},
        {"capture cannot open", StreamTarget{StreamTarget::Display{5}},
         [](FakeScreenContent& c) {
             c.setContent(oneDisplay());
             c.setOpenFailure("no shared memory");
         },
         "stream.output", "stream 3: no shared memory"},
        {"first picture fails", StreamTarget{StreamTarget::Display{5}},
         [](FakeScreenContent& c) {
             c.setContent(oneDisplay());
             c.script->failure = "grab failed";
         },
         "stream.start", "stream 3: grab failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log;
        ScreenSessionFixture f;
        c.setUp(*f.content);
        f.start(request(c.target));
        ASSERT_TRUE(f.sink->calls.waitFor("send:error"));
        const auto errors = f.errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].code, c.code);
        EXPECT_EQ(errors[0].message, c.message);
        EXPECT_TRUE(f.started().empty());
        EXPECT_EQ(log.matching(std::string("stream 3 failed: ") +
                               (c.message + std::string_view("stream 3: ").size()))
                      .size(),
                  1u);
        // Stopped for good: later calls do nothing.
        f.session->update(StreamConfig{640, 30, VideoCodec::h264, 0.5, false});
        f.session->requestKeyframe();
        // A quiet moment: a session that still ran would answer these within it.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(f.sink->calls.count("send:error"), 1u);
        EXPECT_TRUE(f.sink->videos().empty());
    }
}

TEST(ScreenStreamSession, AnnouncesThenSendsRecordAndADecodableKeyFrame) {
    ScreenSessionFixture f;
    f.content->setContent(oneDisplay());
    {
        std::lock_guard lock(f.content->script->mutex);
        f.content->script->red = 250;
    }
    f.start(request(StreamTarget{StreamTarget::Display{5}}));
    ASSERT_TRUE(f.waitForVideos(2));
    const auto started = f.started();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], (StreamStarted{kScreenStream, 64, 48, Rect{0, 0, 64, 48}}));
    EXPECT_EQ(f.session->currentContentRect(), (Rect{0, 0, 64, 48}));

    const auto videos = f.sink->videos();
    EXPECT_EQ(videos[0].packet.flags, VideoPacketFlags::codecConfig);
    EXPECT_EQ(videos[0].packet.ptsMicros, 0u);
    EXPECT_FALSE(videos[0].droppable);
    EXPECT_EQ(videos[1].packet.flags, VideoPacketFlags::keyframe);
    EXPECT_FALSE(videos[1].droppable);
    EXPECT_EQ(videos[1].packet.streamID, kScreenStream);
    const auto picture =
        test::decodeFirstPicture(false, videos[0].packet.data, {videos[1].packet.data});
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 64);
    EXPECT_NEAR(picture->red, 250, 12);
}

TEST(ScreenStreamSession, UnchangedPicturesSendNothingAndChangesSendDroppableFrames) {
    ScreenSessionFixture f;
    f.content->setContent(oneDisplay());
    f.start(request(StreamTarget{StreamTarget::Unified{}}));
    ASSERT_TRUE(f.waitForVideos(2));
    // Ten capture ticks with nothing changed.
    const int polled = f.polls();
    ASSERT_TRUE(ScreenSessionFixture::waitFor([&] { return f.polls() >= polled + 10; }));
    EXPECT_EQ(f.sink->videos().size(), 2u);
    {
        std::lock_guard lock(f.content->script->mutex);
        f.content->script->green = 200;
        f.content->script->changed = true;
    }
    ASSERT_TRUE(f.waitForVideos(3));
    const auto third = f.sink->videos()[2];
    EXPECT_EQ(third.packet.flags, VideoPacketFlags{});
    EXPECT_TRUE(third.droppable);

    // A key frame on request comes even though nothing changed.
    f.session->requestKeyframe();
    ASSERT_TRUE(f.waitForVideos(4));
    EXPECT_EQ(f.sink->videos()[3].packet.flags, VideoPacketFlags::keyframe);
    f.session->stop();
}

// A display whose capture tells when a picture arrives: pictures go out as they come, never more
// often than the client's maxFPS, and a link that holds bytes back still holds captures back.
TEST(ScreenStreamSession, WakeUpsKeepTheFrameRateLimitAndTheLinkPacing) {
    ScreenSessionFixture f;
    {
        std::lock_guard lock(f.content->script->mutex);
        f.content->script->wakes = true;
    }
    f.content->setContent(oneDisplay());
    auto r = request(StreamTarget{StreamTarget::Display{5}});
    r.config.maxFPS = 4; // a frame interval of 250 ms
    f.start(r);
    ASSERT_TRUE(f.waitForVideos(2)); // the record and the first picture
    ASSERT_TRUE(ScreenSessionFixture::waitFor([&] {
        std::lock_guard lock(f.content->script->readyMutex);
        return static_cast<bool>(f.content->script->ready);
    }));

    // Pictures announced far faster than the client's rate: each is taken, at its rate at most.
    const auto begin = std::chrono::steady_clock::now();
    const auto before = f.sink->videos().size();
    while (std::chrono::steady_clock::now() - begin < 1200ms) {
        f.content->script->signal();
        std::this_thread::sleep_for(5ms);
    }
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    ASSERT_TRUE(f.waitForVideos(before + 2)) << "announced pictures go out";
    const auto sent = f.sink->videos().size() - before;
    // The encoder may still be finishing the last picture taken by the end of the burst.
    const auto allowed = static_cast<std::size_t>(elapsed / 250ms) + 2;
    EXPECT_LE(sent, allowed) << "more pictures than the client's maxFPS allows";

    // A link piled up with unsent bytes: announced pictures wait, however many come.
    f.sink->setLinkStatus(StreamOutputSink::LinkStatus{4 * 1024 * 1024, 0, 0});
    const auto held = f.sink->videos().size();
    for (int i = 0; i < 150; ++i) { // 1.5 s: six pictures at the client's rate
        f.content->script->signal();
        std::this_thread::sleep_for(10ms);
    }
    // Only pictures taken before the link piled up may still come out of the encoder.
    EXPECT_LE(f.sink->videos().size(), held + 2);
    // Once the link is clear, the waiting change goes out.
    f.sink->setLinkStatus(StreamOutputSink::LinkStatus{0, 4 * 1024 * 1024, 0});
    f.content->script->signal();
    ASSERT_TRUE(f.waitForVideos(held + 1));
    f.session->stop();
}

// A display whose capture tells when a picture arrives is not looked at while nothing arrives: its
// timer rests from the first tick that finds nothing new. A picture, a key frame asked for and a
// picture the link held back all still come out of the rest.
TEST(ScreenStreamSession, AStillScreenThatTellsOfItsPicturesIsNotPolled) {
    ScreenSessionFixture f;
    {
        std::lock_guard lock(f.content->script->mutex);
        f.content->script->wakes = true;
        f.content->script->tellsOfItsEnd = true;
    }
    f.content->setContent(oneDisplay());
    f.start(request(StreamTarget{StreamTarget::Display{5}})); // 30 fps
    ASSERT_TRUE(f.waitForVideos(2));
    // The first picture, then one tick that finds nothing new.
    ASSERT_TRUE(ScreenSessionFixture::waitFor([&] { return f.polls() >= 2; }));
    // Rested: a spell of several frame intervals without a look (a timer at the frame rate never
    // leaves one), found within the usual deadline, after the tick that found nothing new.
    const auto rests = [&] {
        return ScreenSessionFixture::waitFor([&] {
            const int polled = f.polls();
            return test::staysFalse([&] { return f.polls() > polled; }, 250ms);
        });
    };
    EXPECT_TRUE(rests()) << "a still screen is polled at the frame rate";

    // A picture after the quiet spell goes out, and the timer rests again.
    f.content->script->signal();
    ASSERT_TRUE(f.waitForVideos(3));
    EXPECT_EQ(f.sink->videos()[2].packet.flags, VideoPacketFlags{});
    EXPECT_TRUE(rests());

    // A key frame asked for on the still screen comes without a picture announced.
    f.session->requestKeyframe();
    ASSERT_TRUE(f.waitForVideos(4));
    EXPECT_EQ(f.sink->videos()[3].packet.flags, VideoPacketFlags::keyframe);
    EXPECT_TRUE(rests());

    // A picture announced while the link is piled up is held, and taken once the link has
    // drained, without another announcement: the timer keeps looking while the link holds it.
    f.sink->setLinkStatus(StreamOutputSink::LinkStatus{4 * 1024 * 1024, 0, 0});
    const int polled = f.polls();
    f.content->script->signal();
    EXPECT_TRUE(test::staysFalse([&] { return f.sink->videos().size() > 4; }));
    EXPECT_EQ(f.polls(), polled) << "looked at past the link";
    f.sink->setLinkStatus(StreamOutputSink::LinkStatus{0, 4 * 1024 * 1024, 0});
    ASSERT_TRUE(f.waitForVideos(5));
    EXPECT_EQ(f.sink->videos()[4].packet.flags, VideoPacketFlags{});
    EXPECT_TRUE(rests());
    f.session->stop();
}

TEST(ScreenStreamSession, RateUpdatesApplyInPlaceWhileSizeOrCodecChangesRestart) {
    ScreenSessionFixture f;
    f.content->setContent(oneDisplay());
    f.start(request(StreamTarget{StreamTarget::Display{5}}));
    ASSERT_TRUE(f.waitForVideos(2));

    f.session->update(StreamConfig{1920, 60, VideoCodec::h264, 0.9, true});
    // Capture ticks after the update ran on the same queue as it did.
    const int polled = f.polls();
    ASSERT_TRUE(ScreenSessionFixture::waitFor([&] { return f.polls() >= polled + 3; }));
    EXPECT_EQ(f.started().size(), 1u);
    EXPECT_EQ(f.content->calls.count("requestContent"), 1u);

    f.session->update(StreamConfig{32, 60, VideoCodec::h264, 0.9, true});
    ASSERT_TRUE(ScreenSessionFixture::waitFor([&] { return f.started().size() == 2; }));
    EXPECT_EQ(f.started()[1], (StreamStarted{kScreenStream, 32, 24, Rect{0, 0, 64, 48}}));
    ASSERT_TRUE(ScreenSessionFixture::waitFor([&] {
        std::size_t configs = 0;
        for (const auto& v : f.sink->videos())
            configs += v.packet.flags == VideoPacketFlags::codecConfig ? 1 : 0;
        return configs == 2;
    })) << "a restart sends its codec configuration again";

    f.session->update(StreamConfig{32, 60, VideoCodec::hevc, 0.9, true});
    ASSERT_TRUE(ScreenSessionFixture::waitFor([&] { return f.started().size() == 3; }));
    EXPECT_TRUE(f.errors().empty());
}

TEST(ScreenStreamSession, ContentArrivingAfterStopIsDropped) {
    ScreenSessionFixture f;
    f.content->setContent(oneDisplay());
    f.content->holdContent(true);
    f.start(request(StreamTarget{StreamTarget::Display{5}}));
    ASSERT_TRUE(f.content->calls.waitFor("requestContent"));
    f.session->stopAndWait();
    f.content->releaseContent();
    EXPECT_TRUE(test::staysFalse([&] {
        return f.content->calls.count("openDisplayCapture:5") > 0 || !f.sink->messages().empty();
    }));
    EXPECT_EQ(f.content->calls.count("openDisplayCapture:5"), 0u);
    EXPECT_TRUE(f.sink->messages().empty());
    EXPECT_EQ(f.session->currentContentRect(), Rect{});
}

// Found on a still screen too: a capture that tells of its pictures but not of its end is still
// looked at on every tick.
TEST(ScreenStreamSession, ACaptureEndedByTheSystemFailsTheStream) {
    for (const bool wakes : {false, true}) {
        SCOPED_TRACE(wakes ? "tells of its pictures" : "polled");
        ScreenSessionFixture f;
        {
            std::lock_guard lock(f.content->script->mutex);
            f.content->script->wakes = wakes;
        }
        f.content->setContent(oneDisplay());
        f.start(request(StreamTarget{StreamTarget::Display{5}}));
        ASSERT_TRUE(f.waitForVideos(2));
        ASSERT_TRUE(ScreenSessionFixture::waitFor([&] { return f.polls() >= 3; }))
            << "a still screen is looked at";
        {
            std::lock_guard lock(f.content->script->mutex);
            f.content->script->failure = "the X server connection was lost";
        }
        ASSERT_TRUE(f.sink->calls.waitFor("send:error"));
        EXPECT_EQ(f.errors()[0].code, "stream.capture");
        EXPECT_EQ(f.errors()[0].message, "stream 3: the X server connection was lost");
    }
}

TEST(ScreenStreamSession, AReleasedSinkReceivesNothingAndNothingBreaks) {
    auto content = std::make_shared<FakeScreenContent>();
    content->setContent(oneDisplay());
    auto sink = std::make_shared<RecordingSink>();
    auto session =
        ScreenStreamSession::create(request(StreamTarget{StreamTarget::Unified{}}), sink, content);
    std::weak_ptr<RecordingSink> weak = sink;
    sink.reset();
    session->start();
    EXPECT_TRUE(ScreenSessionFixture::waitFor(
        [&] { return content->calls.count("openDisplayCapture:5") == 1; }));
    session->stop();
    EXPECT_TRUE(weak.expired());
}

} // namespace
} // namespace zelto

namespace zelto {
namespace {

// Two watchers of one display share one encoder until the link of one cannot keep up: that one
// leaves for an encoder of its own, capped to its link, and the other keeps the shared encoder at
// the client's rate, uncapped.
TEST(ScreenStreamSession, ASlowWatcherLeavesTheSharedEncoderAndOnlyItIsCapped) {
    test::LogCapture log(true);
    auto content = std::make_shared<FakeScreenContent>();
    content->setContent(oneDisplay());
    auto fastSink = std::make_shared<RecordingSink>();
    auto slowSink = std::make_shared<RecordingSink>();
    constexpr std::uint32_t kFast = 3;
    constexpr std::uint32_t kSlow = 4;
    auto fastRequest = request(StreamTarget{StreamTarget::Display{5}});
    auto slowRequest = fastRequest;
    slowRequest.streamID = kSlow;
    auto fast = ScreenStreamSession::create(fastRequest, fastSink, content);
    auto slow = ScreenStreamSession::create(slowRequest, slowSink, content);
    fast->start();
    slow->start();

    // The screen changes all the time; the slow client's link drains 100 KB/s with 1 MB
    // waiting (ten seconds behind), while the fast one's keeps up.
    std::atomic<bool> running{true};
    std::atomic<bool> slowLink{false};
    std::thread driver([&] {
        std::int64_t delivered = 0;
        while (running) {
            content->script->signal();
            if (slowLink) {
                delivered += 1000;
                slowSink->setLinkStatus(StreamOutputSink::LinkStatus{
                    .unsentBytes = 1 << 20, .deliveredBytes = delivered, .drainRate = 100'000});
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    struct Stop {
        std::atomic<bool>& running;
        std::thread& driver;
        ~Stop() {
            running = false;
            driver.join();
        }
    } stopDriver{running, driver};

    // Both join one encoder while both links keep up.
    ASSERT_TRUE(test::eventually(
        [&] { return fastSink->videos().size() >= 3 && slowSink->videos().size() >= 3; }));
    EXPECT_EQ(EncoderGroup::memberStreams(),
              (std::vector<std::vector<std::uint32_t>>{{kFast, kSlow}}));

    slowLink = true;
    ASSERT_TRUE(test::eventually([&] {
        return EncoderGroup::memberStreams() == std::vector<std::vector<std::uint32_t>>{{kFast}};
    })) << "the slow watcher never left the shared encoder";
    EXPECT_EQ(log.matching("stream 4 leaves the shared encoder for its link").size(), 1u);
    // Capped below its link's 800 kbit/s on an encoder of its own (0.8 of the rate the pacer
    // measures, which the driver's sleeps make only about 800 kbit/s).
    const auto capped = [&] {
        for (const auto& record : log.matching("stream 4 link cap ")) {
            int kbits = 0;
            if (std::sscanf(record.message.c_str(), "stream 4 link cap %d kbit/s", &kbits) == 1 &&
                kbits >= 400 && kbits <= 720)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(test::eventually(capped)) << "the slow watcher was never capped to its link";

    // The fast one keeps its encoder, uncapped, and its pictures keep coming.
    const auto before = fastSink->videos().size();
    ASSERT_TRUE(test::eventually([&] { return fastSink->videos().size() >= before + 10; }));
    EXPECT_EQ(EncoderGroup::memberStreams(), (std::vector<std::vector<std::uint32_t>>{{kFast}}));
    EXPECT_TRUE(log.matching("stream 3 link cap").empty());
    EXPECT_TRUE(log.matching("stream 3 leaves").empty());
    fast->stop();
    slow->stop();
}

} // namespace
} // namespace zelto
