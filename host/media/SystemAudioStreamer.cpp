#include "host/media/SystemAudioStreamer.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "host/base/Log.h"
#include "kit/protocol/ControlMessage.h"
#include "kit/protocol/FrameType.h"

namespace zelto {

namespace {

using M = ControlMessage;

// The id of a sink that is still alive, read on the caller's thread: a connection calls from its
// own queue while it exists, so its id is known even when the hop runs after it has gone.
std::optional<std::uint64_t> idOf(const std::weak_ptr<StreamOutputSink>& sink) {
    if (auto s = sink.lock())
        return s->sinkID();
    return std::nullopt;
}

// One recording's encoding, on its reader thread: the encoder for the format the blocks come in
// and the count of frames sent, which the timestamps follow.
class RecordingEncoder {
public:
    RecordingEncoder(std::shared_ptr<AudioFanout> fanout, std::uint64_t generation)
        : fanout_(std::move(fanout)), generation_(generation) {}

    void handle(const PcmBuffer& block) {
        if (block.frames() == 0 || !fanout_->wants(generation_))
            return;
        AacEncoder* encoder = ensureEncoder(block.format);
        if (!encoder)
            return;
        try {
            packets_ = encoder->encode(block);
        } catch (const EncoderError& e) {
            Log::audio.v(std::string("AAC convert error: ") + e.what());
            return;
        }
        if (packets_.empty())
            return;
        for (auto& data : packets_) {
            AudioPacket packet;
            packet.ptsMicros =
                framesSent_ * 1000000ull / static_cast<std::uint64_t>(encoder->sampleRate());
            framesSent_ += AacEncoder::kFramesPerPacket;
            packet.data = std::move(data);
            data = packet.encoded();
        }
        fanout_->broadcast(generation_, encoderNumber_, config_, packets_);
    }

private:
    AacEncoder* ensureEncoder(const PcmFormat& format) {
        if (encoder_ && encoder_->input() == format)
            return encoder_.get();
        std::unique_ptr<AacEncoder> made;
        try {
            made = std::make_unique<AacEncoder>(format);
        } catch (const EncoderError&) {
            Log::audio.error("AAC converter unavailable");
            return nullptr;
        }
        // A new format starts the timestamps again and announces itself to every subscriber.
        encoder_ = std::move(made);
        encoderNumber_ = fanout_->nextEncoder();
        config_ =
            SystemAudioStreamer::makeAudioConfig(encoder_->sampleRate(), encoder_->channels());
        framesSent_ = 0;
        return encoder_.get();
    }

    const std::shared_ptr<AudioFanout> fanout_;
    const std::uint64_t generation_;
    std::unique_ptr<AacEncoder> encoder_;
    std::uint64_t encoderNumber_ = 0;
    AudioConfig config_;
    std::uint64_t framesSent_ = 0;
    std::vector<Bytes> packets_;
};

} // namespace

std::shared_ptr<SystemAudioStreamer>
SystemAudioStreamer::create(std::shared_ptr<AudioCapture> capture) {
    return std::make_shared<SystemAudioStreamer>(std::move(capture));
}

SystemAudioStreamer::SystemAudioStreamer(std::shared_ptr<AudioCapture> capture)
    : queue_(std::make_shared<SerialQueue>("zelto.audio")), capture_(std::move(capture)) {}

SystemAudioStreamer::~SystemAudioStreamer() {
    if (recording_)
        recording_->stop();
}

void SystemAudioStreamer::subscribe(std::weak_ptr<StreamOutputSink> sink) {
    const auto id = idOf(sink);
    if (!id)
        return;
    queue_->async([weak = weak_from_this(), sink = std::move(sink), id = *id] {
        auto self = weak.lock();
        if (!self)
            return;
        self->fanout_->add(id, sink);
        self->startIfNeeded();
    });
}

void SystemAudioStreamer::unsubscribe(std::weak_ptr<StreamOutputSink> sink, bool ack) {
    const auto id = idOf(sink);
    queue_->async([weak = weak_from_this(), sink = std::move(sink), id, ack] {
        auto self = weak.lock();
        if (!self)
            return;
        if (id) {
            // Removed first: no packet follows the acknowledgement.
            const bool wasSubscribed = self->fanout_->remove(*id);
            if (ack && wasSubscribed) {
                if (auto s = sink.lock())
                    s->send(M::AudioControl{false});
            }
        }
        self->stopIfIdle();
    });
}

void SystemAudioStreamer::startIfNeeded() {
    ZELTO_ASSERT_ON_QUEUE(*queue_);
    if (recording_ || starting_ || !fanout_->any())
        return;
    starting_ = true;
    const auto generation = ++generation_;
    fanout_->open(generation);
    // The blocks are encoded and sent on the capture's thread, by an encoder of this recording's
    // own; only the start's answer hops to the queue, holding the queue only for the post, so the
    // streamer is never let go there.
    auto encoder = std::make_shared<RecordingEncoder>(fanout_, generation);
    std::weak_ptr<SerialQueue> queue = queue_;
    auto weak = weak_from_this();
    capture_->start(
        [encoder](const PcmBuffer& block) { encoder->handle(block); },
        [queue, weak](std::shared_ptr<AudioRecording> recording, const std::string& error) {
            auto q = queue.lock();
            if (!q) {
                if (recording)
                    recording->stop();
                return;
            }
            q->async([weak, recording = std::move(recording), error] {
                if (auto self = weak.lock())
                    self->recordingStarted(recording, error);
                else if (recording)
                    recording->stop();
            });
        });
}

void SystemAudioStreamer::recordingStarted(std::shared_ptr<AudioRecording> recording,
                                           const std::string& error) {
    ZELTO_ASSERT_ON_QUEUE(*queue_);
    starting_ = false; // one start is outstanding at a time: this answer is the current one
    if (recording_ || !fanout_->any()) {
        if (recording)
            recording->stop();
        return;
    }
    if (!recording) {
        Log::audio.error("audio capture unavailable: %s",
                         error.empty() ? "no audio source" : error.c_str());
        return;
    }
    recording_ = std::move(recording);
    Log::audio.v("audio capture started");
}

void SystemAudioStreamer::stopIfIdle() {
    ZELTO_ASSERT_ON_QUEUE(*queue_);
    if (fanout_->pruneAndCheckAny() || !recording_)
        return;
    auto recording = std::move(recording_);
    recording_.reset();
    fanout_->close(); // a block already under way is not sent
    // Outside the fanout's lock: stop() waits for a delivery under way, which takes that lock.
    recording->stop();
    Log::audio.v("audio capture stopped");
}

Bytes SystemAudioStreamer::audioSpecificConfig(double sampleRate, std::int64_t channels) {
    static constexpr std::array<double, 13> kRates = {
        96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
    unsigned index = 3;
    for (unsigned i = 0; i < kRates.size(); ++i) {
        if (kRates[i] == sampleRate) {
            index = i;
            break;
        }
    }
    constexpr unsigned kAacLowComplexity = 2;
    const auto ch = static_cast<unsigned>(channels) & 15u;
    return Bytes{static_cast<std::uint8_t>((kAacLowComplexity << 3) | (index >> 1)),
                 static_cast<std::uint8_t>(((index & 1u) << 7) | (ch << 3))};
}

AudioConfig SystemAudioStreamer::makeAudioConfig(double sampleRate, std::int64_t channels) {
    const double rate = sampleRate > 0 ? sampleRate : 48000;
    const std::int64_t count = channels == 0 ? 2 : channels;
    return AudioConfig{rate, count, audioSpecificConfig(rate, count)};
}

} // namespace zelto
