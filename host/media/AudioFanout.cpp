#include "host/media/AudioFanout.h"

#include "host/base/Guarded.h"
#include "kit/protocol/ControlMessage.h"
#include "kit/protocol/FrameType.h"

namespace zelto {

using M = ControlMessage;

void AudioFanout::add(std::uint64_t id, const std::weak_ptr<StreamOutputSink>& sink) {
    LockGuard lock(mutex_);
    subscribers_[id] = sink;
    // Under the lock: the confirmation goes before any audioConfig or packet of this subscriber.
    if (auto s = sink.lock())
        s->send(M::AudioControl{true});
}

bool AudioFanout::remove(std::uint64_t id) {
    LockGuard lock(mutex_);
    configSent_.erase(id);
    return subscribers_.erase(id) > 0;
}

bool AudioFanout::pruneAndCheckAny() {
    LockGuard lock(mutex_);
    std::erase_if(subscribers_, [](const auto& entry) { return entry.second.expired(); });
    return !subscribers_.empty();
}

bool AudioFanout::any() {
    LockGuard lock(mutex_);
    return !subscribers_.empty();
}

void AudioFanout::open(std::uint64_t generation) {
    LockGuard lock(mutex_);
    generation_ = generation;
}

void AudioFanout::close() {
    LockGuard lock(mutex_);
    generation_.reset();
    configSent_.clear();
    announcedEncoder_ = 0;
}

bool AudioFanout::wants(std::uint64_t generation) {
    LockGuard lock(mutex_);
    return generation_ == generation && !subscribers_.empty();
}

std::uint64_t AudioFanout::nextEncoder() {
    LockGuard lock(mutex_);
    return ++encoders_;
}

void AudioFanout::broadcast(std::uint64_t generation, std::uint64_t encoder,
                            const AudioConfig& config, const std::vector<Bytes>& packets) {
    LockGuard lock(mutex_);
    if (generation_ != generation)
        return;
    if (announcedEncoder_ != encoder) {
        // A new encoder announces its format to everyone again.
        configSent_.clear();
        announcedEncoder_ = encoder;
    }
    if (packets.empty())
        return;
    // Each subscriber gets a batch's packets as one hand-over: its connection wakes and writes
    // once per batch, not once per packet.
    for (const auto& [id, weakSink] : subscribers_) {
        auto sink = weakSink.lock();
        if (!sink)
            continue; // pruned when the streamer next checks who is left
        if (configSent_.insert(id).second)
            sink->send(M::AudioConfig{config});
        sink->sendFrames(FrameType::audio, packets, true);
    }
}

} // namespace zelto
