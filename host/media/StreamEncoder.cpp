/*
 * Per-stream front end to video encoding that either owns an encode pipeline or is a member of a
 * shared EncoderGroup keyed by display, codec, frame rate, quality and size. openOwn and
 * joinShared set the size and configuration first, then build one of the two. close leaves the
 * group, drops the pipeline and resets pacing. paceToLink feeds this stream's channel figures to
 * the pacer, and a nonzero bit-rate cap moves a grouped stream onto its own pipeline, the only one
 * a cap is applied to. submit and requestKeyframe go to the group when there is one, else the own
 * pipeline.
 */
#include "host/media/StreamEncoder.h"

#include <string>

#include "host/base/Log.h"
#include "kit/protocol/VideoPacket.h"

namespace zelto {

namespace {

// Yields null when the sink is gone; paceToLink checks channel_ before using it.
std::shared_ptr<SinkChannel> openWatched(const std::weak_ptr<StreamOutputSink>& sink) {
    auto client = sink.lock();
    return client ? client->openChannel(SinkChannel::Kind::watched) : nullptr;
}

} // namespace

StreamEncoder::StreamEncoder(std::uint32_t streamID, std::weak_ptr<StreamOutputSink> sink,
                             std::shared_ptr<const std::atomic<std::int64_t>> epoch)
    : streamID_(streamID), sink_(std::move(sink)), channel_(openWatched(sink_)),
      epoch_(std::move(epoch)) {}

void StreamEncoder::openOwn(PixelSize size, const StreamConfig& config) {
    size_ = size;
    config_ = config;
    makeOwn();
}

void StreamEncoder::joinShared(const void* display, PixelSize size, const StreamConfig& config) {
    size_ = size;
    config_ = config;
    join(display);
}

bool StreamEncoder::close() {
    // Taken before teardown, so the result says whether anything was open. The pacer and cap are
    // reset, so a reopened stream starts uncapped.
    const bool had = isOpen();
    leaveShared();
    own_.reset();
    pacer_ = LinkPacer{};
    linkCap_ = 0;
    return had;
}

void StreamEncoder::makeOwn() {
    // Callbacks capture this member by value, not the encoder itself. Codec records and keyframes
    // are sent with false, other chunks with true.
    const EncoderGroup::Member to{sink_, streamID_, channel_};
    VideoEncoder::Callbacks toClient{
        .onCodecConfig =
            [to](Bytes record) {
                to.send(
                    VideoPacket{to.streamID, VideoPacketFlags::codecConfig, 0, std::move(record)},
                    false);
            },
        .onEncodedChunk =
            [to](VideoEncoder::EncodedChunk chunk) {
                const bool key = chunk.isKeyframe;
                to.send(VideoPacket{to.streamID,
                                    key ? VideoPacketFlags::keyframe : VideoPacketFlags{},
                                    chunk.ptsMicros, std::move(chunk.data)},
                        !key);
            },
    };
    auto encoder = std::make_unique<VideoEncoder>(
        static_cast<int>(size_.width), static_cast<int>(size_.height), config_.codec,
        config_.maxFPS, config_.quality, std::move(toClient));
    own_ = std::make_shared<EncodePipeline>(streamID_, std::move(encoder), epoch_);
}

void StreamEncoder::join(const void* display) {
    // Leaving first means a rejoin never holds two group tickets.
    leaveShared();
    const EncoderGroup::Key key{display,         config_.codec, config_.maxFPS,
                                config_.quality, size_.width,   size_.height};
    group_ =
        EncoderGroup::join(key, EncoderGroup::Member{sink_, streamID_, channel_}, groupTicket_);
}

void StreamEncoder::leaveShared() {
    if (group_)
        group_->leave(groupTicket_);
    group_.reset();
}

bool StreamEncoder::retune(const void* display, const StreamConfig& config) {
    config_ = config;
    if (group_) {
        const EncoderGroup::Key key{display,        config.codec, config.maxFPS,
                                    config.quality, size_.width,  size_.height};
        // True from the group means it took the new key in place, and that returns false.
        // Otherwise the stream rejoins under the new key and returns true.
        if (group_->retune(groupTicket_, key))
            return false;
        join(display);
        return true;
    }
    // An own pipeline keeps its size; only frame rate and quality are applied.
    if (own_)
        own_->applyRateControl(config.maxFPS, config.quality);
    return false;
}

StreamEncoder::Paced StreamEncoder::paceToLink(std::int64_t intervalMicros) {
    auto sink = sink_.lock();
    if (!sink)
        return {};
    const auto asked = VideoEncoder::rateControl(static_cast<double>(config_.maxFPS),
                                                 config_.quality, size_.width, size_.height)
                           .averageBitRate;
    // The stream's own share: its channel's queue and the rate it gets beside the link's other
    // channels; nothing paced where the link cannot tell (video over datagrams).
    auto status = sink->linkStatus();
    // The link-wide figures are replaced by this channel's queue and share rate. Without a
    // channel, the whole link's status is used.
    if (status && channel_) {
        status->unsentBytes = channel_->queuedBytes();
        status->drainRate = channel_->shareRate();
        status->bulkBytes = 0;
    }
    const auto decision = pacer_.tick(status, asked, intervalMicros);
    Paced paced{.capture = decision.capture};
    // While grouped, any nonzero cap forces a move to an own pipeline, and leftShared reports that
    // move to the caller.
    if (group_ && decision.bitRateCap != 0) {
        Log::stream.v("stream " + std::to_string(streamID_) +
                      " leaves the shared encoder for its link");
        leaveShared();
        makeOwn();
        paced.leftShared = true;
    }
    // Applied only on change; a cap of 0 means lifted. The log shows 3,000,000 bit/s as 3000
    // kbit/s, and a drain of 250,000 bytes/s as 2000 kbit/s.
    if (own_ && decision.bitRateCap != linkCap_) {
        linkCap_ = decision.bitRateCap;
        own_->applyLinkCap(linkCap_);
        Log::stream.v(
            "stream " + std::to_string(streamID_) + " link cap " +
            (linkCap_ ? std::to_string(linkCap_ / 1000) + " kbit/s" : "lifted") + " (link " +
            std::to_string(static_cast<std::int64_t>(pacer_.drainRate() * 8 / 1000)) + " kbit/s)");
    }
    return paced;
}

std::chrono::microseconds StreamEncoder::captureDelay() const {
    return group_ ? group_->captureDelay() : own_->captureDelay();
}

void StreamEncoder::submit(std::shared_ptr<AVFrame> picture, std::uint64_t ptsMicros,
                           std::uint64_t sequence, bool force) {
    // The group also takes the sequence and force flag; the own pipeline takes the epoch's current
    // value instead.
    if (group_)
        group_->submit(std::move(picture), ptsMicros, sequence, force);
    else if (own_)
        own_->submit(std::move(picture), ptsMicros, epoch_->load());
}

void StreamEncoder::requestKeyframe() {
    if (group_)
        group_->requestKeyframe();
    else if (own_)
        own_->requestKeyframe();
}

} // namespace zelto
