// System-audio capture against the real PulseAudio server of the test services: a 1 kHz tone
// played into the null sink "zelto_null" comes out of the streamer as AAC that decodes, with the
// announced configuration as the decoder's only set-up, back to a 1 kHz tone. Without a server the
// sound tests skip; the missing-server answer is checked against a socket path that cannot exist.
#include "host/platform/linux/PulseCapture.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "host/media/SystemAudioStreamer.h"
#include "kit/protocol/AudioPacket.h"
#include "kit/protocol/ControlMessage.h"
#include "tests/support/AacProbe.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PulseTone.h"
#include "tests/support/RecordingSink.h"
#include "tests/support/ScopedEnv.h"

namespace zelto {
namespace {

constexpr const char* kSink = "zelto_null";
constexpr const char* kMonitor = "zelto_null.monitor";

struct StartOutcome {
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;
    std::shared_ptr<AudioRecording> recording;
    std::string error;

    void set(std::shared_ptr<AudioRecording> r, const std::string& e) {
        std::lock_guard lock(mutex);
        recording = std::move(r);
        error = e;
        answered = true;
        done.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex);
        return done.wait_for(lock, std::chrono::seconds(10), [&] { return answered; });
    }
};

TEST(PulseCaptureTest, AStartThatCannotReachOrFindItsSourceAnswersWithTheReason) {
    struct Case {
        const char* what;
        const char* server; // PULSE_SERVER for the attempt; null: the test services' server
        const char* source;
    } cases[] = {
        {"no sound server", "unix:/nonexistent/zelto/pulse/native", "@DEFAULT_MONITOR@"},
        {"no such source", nullptr, "zelto_no_such_source.monitor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.server && !test::PulseTone::available(kSink))
            GTEST_SKIP() << "no PulseAudio server with the sink " << kSink;
        std::optional<test::ScopedEnv> env;
        if (c.server)
            env.emplace("PULSE_SERVER", c.server);
        StartOutcome outcome;
        bool samples = false;
        PulseCapture(c.source).start([&](PcmBuffer) { samples = true; },
                                     [&](std::shared_ptr<AudioRecording> r, const std::string& e) {
                                         outcome.set(std::move(r), e);
                                     });
        ASSERT_TRUE(outcome.wait());
        EXPECT_EQ(outcome.recording, nullptr);
        EXPECT_FALSE(outcome.error.empty());
        EXPECT_FALSE(samples);
    }
}

// How many of this process's threads carry `name`.
int threadsNamed(const std::string& name) {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (auto* e = readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string line;
            if (std::getline(comm, line) && line == name)
                ++count;
        }
        closedir(dir);
    }
    return count;
}

// Every block is a whole number of AAC frames of 48 kHz stereo, so the encoder never waits on a
// part of a frame. Stopping wakes the reader out of
// its wait: no block arrives once stop() has returned, and the reader's thread ends by itself.
TEST(PulseCaptureTest, BlocksAreWholeAacFramesAndStopEndsTheReader) {
    if (!test::PulseTone::available(kSink))
        GTEST_SKIP() << "no PulseAudio server with the sink " << kSink;
    const int readersBefore = threadsNamed("zelto.pulse");
    test::PulseTone tone(kSink, 1000.0, 0.5, std::chrono::milliseconds(200));
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<PcmBuffer> blocks;
    bool stopped = false;
    bool lateBlock = false;
    StartOutcome outcome;
    PulseCapture(kMonitor).start(
        [&](PcmBuffer block) {
            std::lock_guard lock(mutex);
            lateBlock = lateBlock || stopped;
            blocks.push_back(std::move(block));
            arrived.notify_all();
        },
        [&](std::shared_ptr<AudioRecording> r, const std::string& e) {
            outcome.set(std::move(r), e);
        });
    ASSERT_TRUE(outcome.wait());
    ASSERT_NE(outcome.recording, nullptr) << outcome.error;
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(
            arrived.wait_for(lock, std::chrono::seconds(30), [&] { return blocks.size() >= 10; }));
    }
    outcome.recording->stop();
    {
        std::lock_guard lock(mutex);
        stopped = true;
        for (const auto& block : blocks) {
            EXPECT_EQ(block.format, (PcmFormat{48000, 2}));
            EXPECT_GT(block.frames(), 0u);
            EXPECT_EQ(block.frames() % 1024, 0u) << block.frames();
            EXPECT_EQ(block.samples.size(), block.frames() * 2);
        }
    }
    // The reader ends by itself (a generous wait: the machine may be busy).
    for (int i = 0; i < 1000 && threadsNamed("zelto.pulse") > readersBefore; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threadsNamed("zelto.pulse"), readersBefore);
    std::lock_guard lock(mutex);
    EXPECT_FALSE(lateBlock);
}

// A player that keeps its latency low makes the server send the recording pieces of a few
// milliseconds; the reader still hands them on in batches of about two AAC frames, not a block per
// piece or per frame.
TEST(PulseCaptureTest, SmallPiecesFromTheServerAreHandedOnInBatchesOfAboutTwoAacFrames) {
    if (!test::PulseTone::available(kSink))
        GTEST_SKIP() << "no PulseAudio server with the sink " << kSink;
    test::PulseTone tone(kSink, 1000.0, 0.5, std::chrono::milliseconds(20));
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::size_t> sizes;
    std::size_t sound = 0;
    StartOutcome outcome;
    PulseCapture(kMonitor).start(
        [&](PcmBuffer block) {
            std::lock_guard lock(mutex);
            sizes.push_back(block.frames());
            sound += block.frames();
            arrived.notify_all();
        },
        [&](std::shared_ptr<AudioRecording> r, const std::string& e) {
            outcome.set(std::move(r), e);
        });
    ASSERT_TRUE(outcome.wait());
    ASSERT_NE(outcome.recording, nullptr) << outcome.error;
    {
        // About two seconds of sound.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(
            arrived.wait_for(lock, std::chrono::seconds(30), [&] { return sound >= 2 * 48000; }));
    }
    outcome.recording->stop();
    std::lock_guard lock(mutex);
    std::size_t frames = 0;
    for (const auto n : sizes) {
        EXPECT_EQ(n % 1024, 0u) << n;
        frames += n;
    }
    EXPECT_GE(static_cast<double>(frames) / static_cast<double>(sizes.size()), 1.5 * 1024)
        << "blocks handed on: " << sizes.size() << " for " << frames << " frames";
}

TEST(PulseCaptureTest, ATonePlayedIntoTheSinkDecodesFromTheStreamAsTheSameTone) {
    if (!test::PulseTone::available(kSink))
        GTEST_SKIP() << "no PulseAudio server with the sink " << kSink;
    test::LogCapture log(true);
    test::PulseTone tone(kSink, 1000.0, 0.5, std::chrono::milliseconds(200));
    auto streamer = SystemAudioStreamer::create(std::make_shared<PulseCapture>(kMonitor));
    auto sink = std::make_shared<test::RecordingSink>();
    streamer->subscribe(sink);
    // About two seconds of sound.
    for (int i = 0; i < 1000 && sink->frames().size() < 94; ++i)
        sink->calls.waitForCount(sink->calls.count() + 1, std::chrono::milliseconds(50));
    streamer->unsubscribe(sink, true);
    ASSERT_GE(sink->frames().size(), 94u) << log.standardError();

    const auto sent = sink->messages();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], ControlMessage(ControlMessage::AudioControl{true}));
    const auto* config = sent[1].as<ControlMessage::AudioConfig>();
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->payload, (AudioConfig{48000, 2, Bytes{0x11, 0x90}}));

    test::AacProbe probe(config->payload.magicCookie);
    std::vector<float> heard;
    std::uint64_t expectedPts = 0;
    for (const auto& frame : sink->frames()) {
        ASSERT_EQ(frame.type, FrameType::audio);
        const auto packet = AudioPacket::decode(frame.payload);
        EXPECT_EQ(packet.ptsMicros, expectedPts * 1000000 / 48000);
        expectedPts += 1024;
        const auto samples = probe.decode(packet.data);
        heard.insert(heard.end(), samples.begin(), samples.end());
    }
    EXPECT_EQ(probe.sampleRate(), 48000);
    EXPECT_EQ(probe.channels(), 2);
    // The last half second is steady tone whatever the start-up took.
    ASSERT_GE(heard.size(), 24000u);
    const std::vector<float> lastHalf(heard.end() - 24000, heard.end());
    EXPECT_GT(test::AacProbe::rms(lastHalf), 0.1);
    EXPECT_NEAR(test::AacProbe::dominantFrequency(lastHalf, 48000), 1000.0, 2.0);
    // The streamer's queue logs the start after the capture has reported it, while the capture's
    // thread already sends blocks: the line can trail the frames.
    EXPECT_TRUE(log.waitForMatches("audio capture started")) << log.standardError();
    EXPECT_TRUE(log.matching("audio capture started").size() == 1u) << log.standardError();
}

} // namespace
} // namespace zelto
