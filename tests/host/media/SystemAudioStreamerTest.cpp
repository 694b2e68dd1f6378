// The system-audio streamer with a recording the test drives and the real AAC encoder: who is
// told what and when, the packet timestamps, and the decoder configuration.
#include "host/media/SystemAudioStreamer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "kit/base/Base64.h"
#include "kit/protocol/ControlCoder.h"
#include "tests/support/FakeAudioCapture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RecordingSink.h"

namespace zelto {
namespace {

using M = ControlMessage;
using test::FakeAudioCapture;
using test::RecordingSink;

constexpr PcmFormat kStereo48k{48000, 2};

std::vector<std::uint64_t> timestamps(const RecordingSink& sink) {
    std::vector<std::uint64_t> out;
    for (const auto& f : sink.frames())
        out.push_back(AudioPacket::decode(f.payload).ptsMicros);
    return out;
}

std::size_t audioFrames(const RecordingSink& sink) {
    return sink.frames().size();
}

// Waits until the sink holds at least `n` audio frames.
// Generous: on a loaded machine the encoder's thread can wait many seconds for a core.
bool waitForFrames(RecordingSink& sink, std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (audioFrames(sink) < n && std::chrono::steady_clock::now() < deadline)
        sink.calls.waitForCount(sink.calls.count() + 1, std::chrono::milliseconds(20));
    return audioFrames(sink) >= n;
}

class StreamerFixture : public ::testing::Test {
protected:
    // Pushes `blocks` blocks of 1024 frames through recording `n`.
    void pushBlocks(int n, int blocks, PcmFormat format = kStereo48k) {
        for (int i = 0; i < blocks; ++i) {
            ASSERT_TRUE(capture->push(n, FakeAudioCapture::tone(format, 1024, offset_)));
            offset_ += 1024;
        }
    }
    // Returns once the streamer's queue has handled everything handed to it before (a running
    // streamer only: a short-lived subscriber's confirmation comes after all earlier work).
    void drain() {
        auto probe = std::make_shared<RecordingSink>();
        streamer->subscribe(probe);
        ASSERT_TRUE(probe->calls.waitFor("send:audioControl"));
        streamer->unsubscribe(probe, false);
    }
    // The names of what the sink received, in order: "audioControl", "audioConfig", "audio".
    static std::vector<std::string> received(const RecordingSink& sink) {
        std::vector<std::string> out;
        for (const auto& call : sink.calls.calls())
            out.push_back(call.rfind("send:", 0) == 0 ? call.substr(5) : "audio");
        // Runs of audio frames collapse into one entry, to compare the order of events.
        out.erase(std::unique(out.begin(), out.end(),
                              [](const auto& a, const auto& b) { return a == b && a == "audio"; }),
                  out.end());
        return out;
    }

    test::LogCapture log{true};
    std::shared_ptr<FakeAudioCapture> capture = std::make_shared<FakeAudioCapture>();
    std::shared_ptr<SystemAudioStreamer> streamer = SystemAudioStreamer::create(capture);
    std::size_t offset_ = 0;
};

TEST(AudioSpecificConfigTest, TwoBytesOfAacLowComplexity) {
    struct Case {
        double rate;
        std::int64_t channels;
        Bytes expected;
    } cases[] = {
        {48000, 2, {0x11, 0x90}}, {44100, 1, {0x12, 0x08}}, {96000, 2, {0x10, 0x10}},
        {8000, 1, {0x15, 0x88}},  {7350, 2, {0x16, 0x10}},  {12345, 2, {0x11, 0x90}}, // unknown
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(SystemAudioStreamer::audioSpecificConfig(c.rate, c.channels), c.expected);
    }
    // Unset rate and channels mean the stream's own 48 kHz stereo.
    EXPECT_EQ(SystemAudioStreamer::makeAudioConfig(0, 0),
              (AudioConfig{48000, 2, Bytes{0x11, 0x90}}));
    EXPECT_EQ(base64Encode(SystemAudioStreamer::makeAudioConfig(48000, 2).magicCookie), "EZA=");
}

TEST_F(StreamerFixture, FirstSubscriberStartsTheRecordingAndHearsConfigThenPackets) {
    auto a = std::make_shared<RecordingSink>();
    streamer->subscribe(a);
    ASSERT_TRUE(capture->calls().waitFor("start1"));
    ASSERT_TRUE(a->calls.waitFor("send:audioControl"));
    capture->succeed(1);
    pushBlocks(1, 20);
    ASSERT_TRUE(waitForFrames(*a, 15));

    const auto sent = a->messages();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0], M(M::AudioControl{true}));
    EXPECT_EQ(sent[1], M(M::AudioConfig{AudioConfig{48000, 2, Bytes{0x11, 0x90}}}));
    EXPECT_NE(asStringView(ControlCoder::encode(sent[1])).find("\"EZA=\""), std::string::npos);
    EXPECT_EQ(received(*a), (std::vector<std::string>{"audioControl", "audioConfig", "audio"}));

    // Timestamps count the audio sent: 1024 frames at 48 kHz per packet, truncated.
    const auto ts = timestamps(*a);
    EXPECT_EQ(std::vector<std::uint64_t>(ts.begin(), ts.begin() + 4),
              (std::vector<std::uint64_t>{0, 21333, 42666, 64000}));
    EXPECT_EQ(ts[14], 298666u);
    for (std::size_t i = 1; i < ts.size(); ++i)
        EXPECT_TRUE(ts[i] - ts[i - 1] == 21333 || ts[i] - ts[i - 1] == 21334) << i;
    for (const auto& call : a->calls.calls()) {
        if (call.rfind("frame:", 0) == 0) {
            EXPECT_EQ(call.substr(call.size() - 2), ":1") << "audio frames are droppable";
        }
    }
    EXPECT_EQ(capture->calls().count(), 1u) << "one recording for the stream";
}

TEST_F(StreamerFixture, SecondSubscriberIsConfirmedAtOnceAndGetsConfigBeforeItsFirstPacket) {
    auto a = std::make_shared<RecordingSink>();
    auto b = std::make_shared<RecordingSink>();
    streamer->subscribe(a);
    ASSERT_TRUE(capture->calls().waitFor("start1"));
    capture->succeed(1);
    pushBlocks(1, 4);
    ASSERT_TRUE(waitForFrames(*a, 2));

    streamer->subscribe(b);
    ASSERT_TRUE(b->calls.waitFor("send:audioControl"));
    pushBlocks(1, 4);
    ASSERT_TRUE(waitForFrames(*b, 4));
    EXPECT_EQ(received(*b), (std::vector<std::string>{"audioControl", "audioConfig", "audio"}));
    // One encoding: b's packets are byte for byte the last ones a received.
    const auto fa = a->frames();
    const auto fb = b->frames();
    ASSERT_GE(fa.size(), fb.size());
    for (std::size_t i = 0; i < fb.size(); ++i)
        EXPECT_EQ(fb[fb.size() - 1 - i].payload, fa[fa.size() - 1 - i].payload);
    EXPECT_EQ(capture->calls().count("start2"), 0u);

    // Subscribing again confirms again but sends no second format.
    // Counted before the call: the confirmation can arrive before the call returns.
    const auto callsBefore = b->calls.count();
    streamer->subscribe(b);
    ASSERT_TRUE(b->calls.waitForCount(callsBefore + 1));
    pushBlocks(1, 2);
    ASSERT_TRUE(waitForFrames(*b, 6));
    std::size_t configs = 0, confirmations = 0;
    for (const auto& m : b->messages()) {
        configs += m.as<M::AudioConfig>() != nullptr;
        confirmations += m == M(M::AudioControl{true});
    }
    EXPECT_EQ(configs, 1u);
    EXPECT_EQ(confirmations, 2u);
}

TEST_F(StreamerFixture, UnsubscribingAnswersOnlyWhenAskedAndSubscribed) {
    auto a = std::make_shared<RecordingSink>();
    auto b = std::make_shared<RecordingSink>();
    auto stranger = std::make_shared<RecordingSink>();
    streamer->subscribe(a);
    streamer->subscribe(b);
    ASSERT_TRUE(capture->calls().waitFor("start1"));
    capture->succeed(1);
    // The recording starts on a's subscription; b's is the queue's next step, which a busy
    // machine may not have run yet: blocks pushed before it would never reach b.
    ASSERT_TRUE(b->calls.waitFor("send:audioControl"));
    pushBlocks(1, 3);
    ASSERT_TRUE(waitForFrames(*b, 1));

    streamer->unsubscribe(stranger, true); // not subscribed: no reply
    streamer->unsubscribe(a, true);        // acknowledged
    drain();
    EXPECT_EQ(a->messages().back(), M(M::AudioControl{false}));
    EXPECT_EQ(stranger->calls.count(), 0u);
    EXPECT_EQ(capture->calls().count("recording1.stop"), 0u) << "b still listens";

    // A client that comes back hears the format again before its next packet.
    const auto before = a->calls.count();
    streamer->subscribe(a);
    ASSERT_TRUE(a->calls.waitForCount(before + 1)); // confirmed: the next block reaches it
    const auto framesBefore = audioFrames(*a);
    pushBlocks(1, 3);
    ASSERT_TRUE(waitForFrames(*a, framesBefore + 1));
    auto calls = a->calls.calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "send:audioControl");
    EXPECT_EQ(calls[1], "send:audioConfig");
    EXPECT_EQ(calls[2].rfind("frame:audio:", 0), 0u);

    // A closing connection unsubscribes without acknowledgement; the last one stops the capture.
    drain();
    const auto bCalls = b->calls.count();
    streamer->unsubscribe(b, false);
    streamer->unsubscribe(a, false);
    ASSERT_TRUE(capture->calls().waitFor("recording1.stop"));
    EXPECT_EQ(b->calls.count(), bCalls);
    const auto aSent = a->messages();
    EXPECT_EQ(std::count(aSent.begin(), aSent.end(), M(M::AudioControl{false})), 1);
}

TEST_F(StreamerFixture, TheNextSubscriptionAfterTheLastLeftStartsAfreshFromZero) {
    auto a = std::make_shared<RecordingSink>();
    streamer->subscribe(a);
    ASSERT_TRUE(capture->calls().waitFor("start1"));
    capture->succeed(1);
    pushBlocks(1, 6);
    ASSERT_TRUE(waitForFrames(*a, 4));
    streamer->unsubscribe(a, true);
    ASSERT_TRUE(capture->calls().waitFor("recording1.stop"));
    EXPECT_FALSE(capture->push(1, FakeAudioCapture::tone(kStereo48k, 1024)));

    auto b = std::make_shared<RecordingSink>();
    streamer->subscribe(b);
    ASSERT_TRUE(capture->calls().waitFor("start2"));
    capture->succeed(2);
    pushBlocks(2, 6);
    ASSERT_TRUE(waitForFrames(*b, 4));
    EXPECT_EQ(received(*b), (std::vector<std::string>{"audioControl", "audioConfig", "audio"}));
    const auto ts = timestamps(*b);
    EXPECT_EQ(std::vector<std::uint64_t>(ts.begin(), ts.begin() + 4),
              (std::vector<std::uint64_t>{0, 21333, 42666, 64000}));
}

TEST_F(StreamerFixture, UnsubscribingWhileStartingLeavesNoRecording) {
    auto a = std::make_shared<RecordingSink>();
    streamer->subscribe(a);
    ASSERT_TRUE(capture->calls().waitFor("start1"));
    streamer->unsubscribe(a, true);
    ASSERT_TRUE(a->calls.waitForCount(2));
    capture->succeed(1); // the answer comes after everyone left: the recording is let go
    ASSERT_TRUE(capture->calls().waitFor("recording1.stop"));
    EXPECT_FALSE(capture->push(1, FakeAudioCapture::tone(kStereo48k, 1024)));
    EXPECT_EQ(a->messages(), (std::vector<M>{M::AudioControl{true}, M::AudioControl{false}}));

    // Idle again: the next subscriber starts a new recording.
    streamer->subscribe(a);
    ASSERT_TRUE(capture->calls().waitFor("start2"));
}

TEST_F(StreamerFixture, ARecordingThatCannotStartIsLoggedOnceAndRetriedByTheNextSubscriber) {
    auto a = std::make_shared<RecordingSink>();
    streamer->subscribe(a);
    ASSERT_TRUE(capture->calls().waitFor("start1"));
    capture->fail(1, "Connection refused");

    auto b = std::make_shared<RecordingSink>();
    streamer->subscribe(b);
    ASSERT_TRUE(capture->calls().waitFor("start2"));
    ASSERT_TRUE(b->calls.waitFor("send:audioControl"));
    const auto lines = log.matching("audio capture unavailable: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "audio capture unavailable: Connection refused");
    EXPECT_EQ(lines[0].level, LogLevel::error);
    EXPECT_EQ(lines[0].category, "audio");
    EXPECT_EQ(a->messages(), (std::vector<M>{M::AudioControl{true}}));
}

TEST_F(StreamerFixture, ANewCaptureFormatRestartsTimestampsAndAnnouncesItselfAgain) {
    auto a = std::make_shared<RecordingSink>();
    streamer->subscribe(a);
    ASSERT_TRUE(capture->calls().waitFor("start1"));
    capture->succeed(1);
    pushBlocks(1, 6);
    ASSERT_TRUE(waitForFrames(*a, 4));
    drain();
    const auto before = audioFrames(*a);
    pushBlocks(1, 8, PcmFormat{44100, 1});
    ASSERT_TRUE(waitForFrames(*a, before + 4));
    const auto ts = timestamps(*a);
    EXPECT_EQ(ts[before], 0u);
    EXPECT_EQ(ts[before + 1], 21333u);
    std::size_t configs = 0;
    for (const auto& m : a->messages())
        configs += m.as<M::AudioConfig>() != nullptr;
    EXPECT_EQ(configs, 2u);
}

// What the client is told is what the encoder makes: the rate, the channels and the
// AudioSpecificConfig libavcodec itself wrote for the opened codec, whatever the capture's format.
TEST_F(StreamerFixture, TheAnnouncedConfigurationIsTheEncodersOwn) {
    auto a = std::make_shared<RecordingSink>();
    streamer->subscribe(a);
    ASSERT_TRUE(capture->calls().waitFor("start1"));
    capture->succeed(1);
    const std::vector<PcmFormat> formats = {kStereo48k, PcmFormat{44100, 1}};
    std::size_t frames = 0;
    for (const auto& format : formats) {
        pushBlocks(1, 6, format);
        ASSERT_TRUE(waitForFrames(*a, frames + 3)) << format.sampleRate;
        drain();
        frames = audioFrames(*a);
    }
    std::vector<AudioConfig> announced;
    for (const auto& m : a->messages())
        if (auto* config = m.as<M::AudioConfig>())
            announced.push_back(config->payload);
    ASSERT_EQ(announced.size(), formats.size());
    for (std::size_t i = 0; i < formats.size(); ++i) {
        AacEncoder encoder(formats[i]);
        const Bytes written = encoder.decoderConfig();
        ASSERT_GE(written.size(), 2u);
        EXPECT_EQ(announced[i].sampleRate, encoder.sampleRate()) << formats[i].sampleRate;
        EXPECT_EQ(announced[i].channels, encoder.channels()) << formats[i].sampleRate;
        EXPECT_EQ(announced[i].magicCookie, Bytes(written.begin(), written.begin() + 2))
            << formats[i].sampleRate;
        // And the encoder makes what the product promises: 48 kHz stereo whatever comes in.
        EXPECT_EQ(announced[i], (AudioConfig{48000, 2, Bytes{0x11, 0x90}})) << i;
    }
}

TEST_F(StreamerFixture, AFormatTheEncoderRefusesIsLoggedAndSendsNothing) {
    auto a = std::make_shared<RecordingSink>();
    streamer->subscribe(a);
    ASSERT_TRUE(capture->calls().waitFor("start1"));
    capture->succeed(1);
    pushBlocks(1, 2, PcmFormat{48000, 100});
    pushBlocks(1, 6); // a usable format afterwards still works
    ASSERT_TRUE(waitForFrames(*a, 2));
    EXPECT_EQ(log.matching("AAC converter unavailable").size(), 2u);
    EXPECT_EQ(timestamps(*a)[0], 0u);
}

// Remembers the thread each audio frame was sent from.
class ThreadSink final : public StreamOutputSink {
public:
    void send(const ControlMessage&) override {}
    void sendFrame(FrameType, Bytes, bool) override {
        std::lock_guard lock(mutex_);
        senders_.push_back(std::this_thread::get_id());
    }
    void sendVideo(VideoPacket, bool) override {}
    bool isBackpressured() override { return false; }
    std::vector<std::thread::id> senders() {
        std::lock_guard lock(mutex_);
        return senders_;
    }

private:
    std::mutex mutex_;
    std::vector<std::thread::id> senders_;
};

// A block costs the reader one wake: it is encoded and its packets are sent before the capture's
// call returns, on the capture's own thread, with no hand-over to another thread.
TEST_F(StreamerFixture, ABlockIsEncodedAndSentOnTheCapturesThreadBeforeItsCallReturns) {
    auto a = std::make_shared<RecordingSink>();
    auto watcher = std::make_shared<ThreadSink>();
    streamer->subscribe(a);
    streamer->subscribe(watcher);
    ASSERT_TRUE(capture->calls().waitFor("start1"));
    ASSERT_TRUE(a->calls.waitFor("send:audioControl"));
    capture->succeed(1);
    std::thread::id reader;
    std::vector<std::size_t> sentWhenReturned;
    std::thread([&] {
        reader = std::this_thread::get_id();
        for (int i = 0; i < 6; ++i) {
            pushBlocks(1, 1);
            sentWhenReturned.push_back(watcher->senders().size());
        }
    }).join();
    // The encoder holds one packet back, then each block of 1024 frames yields one.
    EXPECT_EQ(sentWhenReturned, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    for (const auto& sender : watcher->senders())
        EXPECT_EQ(sender, reader);
}

// Records each hand-over of audio frames: how many frames it held and their timestamps.
class HandOverSink final : public StreamOutputSink {
public:
    void send(const ControlMessage&) override {}
    void sendFrame(FrameType, Bytes payload, bool) override {
        sendFrames(FrameType::audio, {std::move(payload)}, true);
    }
    void sendFrames(FrameType, std::vector<Bytes> payloads, bool droppable) override {
        std::lock_guard lock(mutex_);
        sizes_.push_back(payloads.size());
        for (const auto& p : payloads)
            stamps_.push_back(AudioPacket::decode(p).ptsMicros);
        allDroppable_ = allDroppable_ && droppable;
    }
    void sendVideo(VideoPacket, bool) override {}
    bool isBackpressured() override { return false; }
    std::vector<std::size_t> sizes() {
        std::lock_guard lock(mutex_);
        return sizes_;
    }
    std::vector<std::uint64_t> stamps() {
        std::lock_guard lock(mutex_);
        return stamps_;
    }
    bool allDroppable() {
        std::lock_guard lock(mutex_);
        return allDroppable_;
    }

private:
    std::mutex mutex_;
    std::vector<std::size_t> sizes_;
    std::vector<std::uint64_t> stamps_;
    bool allDroppable_ = true;
};

// The capture hands on batches of two AAC frames: their packets reach each subscriber as one
// hand-over (one wake and one write of its connection), in order, with the timestamps of the
// audio sent so far.
TEST_F(StreamerFixture, ABatchsPacketsReachEachSubscriberAsOneHandOverInOrder) {
    auto a = std::make_shared<HandOverSink>();
    auto b = std::make_shared<HandOverSink>();
    streamer->subscribe(a);
    streamer->subscribe(b);
    ASSERT_TRUE(capture->calls().waitFor("start1"));
    capture->succeed(1);
    drain();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(capture->push(1, FakeAudioCapture::tone(kStereo48k, 2048, offset_)));
        offset_ += 2048;
    }
    // The encoder holds one packet back: the first batch yields one, each later one two.
    for (auto* sink : {a.get(), b.get()}) {
        EXPECT_EQ(sink->sizes(), (std::vector<std::size_t>{1, 2, 2}));
        EXPECT_EQ(sink->stamps(), (std::vector<std::uint64_t>{0, 21333, 42666, 64000, 85333}));
        EXPECT_TRUE(sink->allDroppable());
    }
}

} // namespace
} // namespace zelto
