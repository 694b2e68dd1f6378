#include "host/media/SystemAudioStreamer.h"

#include <array>
#include <string>
#include <utility>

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
        self->subscribers_[id] = sink;
        if (auto s = sink.lock())
            s->send(M::AudioControl{true});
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
            const bool wasSubscribed = self->subscribers_.erase(*id) > 0;
            if (ack && wasSubscribed) {
                if (auto s = sink.lock())
                    s->send(M::AudioControl{false});
            }
            // A later subscription receives the format again.
            self->configSent_.erase(*id);
        }
        self->stopIfIdle();
    });
}

void SystemAudioStreamer::startIfNeeded() {
    if (recording_ || starting_ || subscribers_.empty())
        return;
    starting_ = true;
    const auto generation = ++generation_;
    // The capture calls back on its own thread: hop at once, holding the queue only for the post,
    // so the streamer is never let go there.
    std::weak_ptr<SerialQueue> queue = queue_;
    auto weak = weak_from_this();
    capture_->start(
        [queue, weak, generation](PcmBuffer block) {
            if (auto q = queue.lock()) {
                q->async([weak, generation, block = std::move(block)] {
                    if (auto self = weak.lock())
                        self->handleBlock(generation, block);
                });
            }
        },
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
    starting_ = false; // one start is outstanding at a time: this answer is the current one
    if (recording_ || subscribers_.empty()) {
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
    std::erase_if(subscribers_, [](const auto& entry) { return entry.second.expired(); });
    if (!subscribers_.empty() || !recording_)
        return;
    auto recording = std::move(recording_);
    recording_.reset();
    converter_.reset();
    inputFormat_.reset();
    audioConfig_.reset();
    configSent_.clear();
    framesSent_ = 0;
    ++generation_; // blocks already queued by this recording are ignored
    recording->stop();
    Log::audio.v("audio capture stopped");
}

void SystemAudioStreamer::handleBlock(std::uint64_t generation, const PcmBuffer& block) {
    if (generation != generation_ || !recording_ || subscribers_.empty())
        return;
    if (block.frames() == 0)
        return;
    AacEncoder* converter = ensureConverter(block.format);
    if (!converter)
        return;
    std::vector<Bytes> packets;
    try {
        packets = converter->encode(block);
    } catch (const AacEncoderError& e) {
        Log::audio.v(std::string("AAC convert error: ") + e.what());
        return;
    }
    for (auto& data : packets) {
        AudioPacket packet;
        packet.ptsMicros =
            framesSent_ * 1000000ull / static_cast<std::uint64_t>(converter->sampleRate());
        framesSent_ += AacEncoder::kFramesPerPacket;
        packet.data = std::move(data);
        broadcast(packet);
    }
}

AacEncoder* SystemAudioStreamer::ensureConverter(const PcmFormat& format) {
    if (converter_ && inputFormat_ && *inputFormat_ == format)
        return converter_.get();
    std::unique_ptr<AacEncoder> made;
    try {
        made = std::make_unique<AacEncoder>(format);
    } catch (const AacEncoderError&) {
        Log::audio.error("AAC converter unavailable");
        return nullptr;
    }
    // A new format starts the timestamps again and announces itself to every subscriber.
    converter_ = std::move(made);
    inputFormat_ = format;
    framesSent_ = 0;
    audioConfig_.reset();
    configSent_.clear();
    return converter_.get();
}

void SystemAudioStreamer::broadcast(const AudioPacket& packet) {
    if (!audioConfig_ && converter_)
        audioConfig_ = makeAudioConfig(converter_->sampleRate(), converter_->channels());
    const Bytes payload = packet.encoded();
    for (const auto& [id, weakSink] : subscribers_) {
        auto sink = weakSink.lock();
        if (!sink)
            continue; // pruned by the next stopIfIdle
        if (audioConfig_ && !configSent_.contains(id)) {
            sink->send(M::AudioConfig{*audioConfig_});
            configSent_.insert(id);
        }
        sink->sendFrame(FrameType::audio, payload, true);
    }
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
