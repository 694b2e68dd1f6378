#pragma once
// The encoder one screen stream feeds, and that encoder's pace to the stream's link. A window or
// an application is encoded for its stream alone (an EncodePipeline whose packets go straight to
// the client's sink); a display by the encoder its watchers with the same settings share (an
// EncoderGroup), until this watcher's link cannot keep up: once its LinkPacer caps the rate, the
// stream leaves for an encoder of its own, capped under the link's rate, so the other watchers
// keep theirs at the rate their clients asked for.
//
// The stream decides when to capture; this says whether its link lets it (`paceToLink`, once per
// tick), how long until the encoder is about to be free (`captureDelay`), and takes the pictures.
//
// Threads: one caller at a time (the stream's queue); encoding and the packets to the client run
// on the pipeline's thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "host/base/StreamOutputSink.h"
#include "host/media/EncodePipeline.h"
#include "host/media/EncoderGroup.h"
#include "host/media/LinkPacer.h"
#include "host/media/StreamGeometry.h"
#include "kit/models/Streams.h"

struct AVFrame;

namespace zelto {

class StreamEncoder {
public:
    // `epoch`: the stream's capture epoch; its own encoder drops a picture of an earlier one.
    StreamEncoder(std::uint32_t streamID, std::weak_ptr<StreamOutputSink> sink,
                  std::shared_ptr<const std::atomic<std::int64_t>> epoch);

    // An encoder for this stream alone, at `size` with the codec, rate and quality of `config`.
    // Throws EncoderError (the stream has then none).
    void openOwn(PixelSize size, const StreamConfig& config);
    // The encoder shared by the watchers of `display` (its shared capture) with these settings.
    // Throws EncoderError (the stream has then none).
    void joinShared(const void* display, PixelSize size, const StreamConfig& config);
    // Gives the encoder up and forgets the link's pace; whether there was an encoder.
    bool close();
    bool isOpen() const { return own_ != nullptr || group_ != nullptr; }

    // A new rate and quality (the size and codec stay): a lone encoder takes them in place; a
    // shared one too when the stream is its only watcher and no other has these settings, else
    // the stream joins the encoder of the watchers of `display` with its new settings, and true
    // says so (its next picture must then be forced: it starts there at a key frame). Throws
    // EncoderError (the stream has then none).
    bool retune(const void* display, const StreamConfig& config);

    struct Paced {
        // Whether this tick may capture as far as the link goes.
        bool capture = true;
        // The stream has just left the shared encoder for one of its own: its next picture must
        // be forced (the new encoder's record and a key frame come with it).
        bool leftShared = false;
    };
    // Once per frame tick (`intervalMicros` apart): a picture taken while the link still carries
    // the ones before it would only queue behind them, so the tick is skipped, and the encoder is
    // capped to what the link carries. A sink gone or one that cannot tell paces nothing. Throws
    // EncoderError when the encoder of its own does not open (the stream has then none).
    Paced paceToLink(std::int64_t intervalMicros);

    // How long until the encoder is about to be free (zero: capture now). Only while open.
    std::chrono::microseconds captureDelay() const;
    // A picture to encode: `sequence` is the shared capture's, and `force` encodes it even when
    // another watcher already had it encoded. Nothing while closed.
    void submit(std::shared_ptr<AVFrame> picture, std::uint64_t ptsMicros, std::uint64_t sequence,
                bool force);
    // The next picture encoded is a key frame. Nothing while closed.
    void requestKeyframe();

private:
    void makeOwn();
    void join(const void* display);
    void leaveShared();

    const std::uint32_t streamID_;
    const std::weak_ptr<StreamOutputSink> sink_;
    // The stream's `watched` channel on the sink (none when the sink was gone at the start): its
    // packets go through it, and its share of the link paces it.
    const std::shared_ptr<SinkChannel> channel_;
    const std::shared_ptr<const std::atomic<std::int64_t>> epoch_;

    PixelSize size_;
    StreamConfig config_;
    std::shared_ptr<EncodePipeline> own_;
    std::shared_ptr<EncoderGroup> group_;
    std::uint64_t groupTicket_ = 0;
    LinkPacer pacer_;
    std::int64_t linkCap_ = 0; // the cap last given to the own encoder
};

} // namespace zelto
