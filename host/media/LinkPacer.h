#pragma once
// Paces one stream's video to the link that carries it to the client. A link slower than the
// encoder would otherwise fill the socket and the host's queue, and every picture would reach
// the client as late as the bytes queued before it take to drain: seconds behind within a few.
//
// From a status of the link (bytes waiting unsent and the rate they drain at; see
// StreamOutputSink::LinkStatus), taken once per frame tick, it tells how long a new frame would
// wait. The stream encoder gives it its own channel's share: the bytes the stream's channel holds
// queued and the rate the connection's scheduler gives that channel beside the others
// (SinkChannel::shareRate), so other channels' bytes never count as the stream's wait. While more
// than two frame intervals (at least kMinWait) wait, it skips captures; while more than one has
// waited for a while (kCapAfterMicros), it caps the encoder's bit rate a little under the link's.
// Once the queue has stayed clear for a while it raises the cap step by step (a faster link shows
// only when more is sent), and lifts it once it reaches what the client asked for: never above
// that.
//
// A status that says bulk waits ahead of every picture (LinkStatus::bulkBytes; never so for a
// channel's own share, which no other channel's bulk stands in front of) is never clear. Pictures
// are then skipped only while more than that window and kBesideBulkMicros more wait, and the cap is
// kShareBesideBulk of the link, so both keep moving: the picture a little later and smaller, the
// download slower.
//
// Pure logic on the caller's clock.
//
// Threads: a plain value, without a lock; its stream session keeps it and ticks it on the
// session's own queue only.
#include <chrono>
#include <cstdint>
#include <optional>

#include "host/base/StreamOutputSink.h"

namespace zelto {

class LinkPacer {
public:
    // A new frame may wait this long behind the link in any case (a frame interval or two of
    // a fast stream are shorter than the link's own jitter).
    static constexpr std::int64_t kMinWaitMicros = 30'000;
    // Before the link's rate is known, more than this waiting holds captures back.
    static constexpr std::int64_t kPileUpBytes = 256 * 1024;
    // The cap is this share of the link's rate, leaving room for the rest of the traffic and
    // for the rate's own swings.
    static constexpr double kShareOfLink = 0.8;
    // Bytes waiting this long cap the rate; shorter bursts (a key frame, a stall of the reader)
    // only hold captures back.
    static constexpr std::int64_t kCapAfterMicros = 200'000;
    // The queue clear this long raises the cap by kRaiseFactor.
    static constexpr std::int64_t kRaiseAfterMicros = 500'000;
    static constexpr double kRaiseFactor = 1.5;
    // Beside bulk: the wait allowed beyond the bulk's own window (the link's own queue), and the
    // share of the link the cap leaves the stream.
    static constexpr std::int64_t kBesideBulkMicros = 150'000;
    static constexpr double kShareBesideBulk = 0.45;
    // A cap below this would leave no picture worth sending.
    static constexpr std::int64_t kMinBitRate = 200'000;

    struct Decision {
        bool capture = true;
        // The encoder's bit-rate cap in bits/s; 0: none (the client's own rate).
        std::int64_t bitRateCap = 0;
    };

    // `status`: the link's latest (nothing: the link cannot tell, and nothing is paced);
    // `askedBitRate`: the client's rate in bits/s; `intervalMicros`: the frame interval.
    Decision tick(const std::optional<StreamOutputSink::LinkStatus>& status,
                  std::int64_t askedBitRate, std::int64_t intervalMicros);

    // The link's rate as last read, in bytes/s (0: not yet known).
    double drainRate() const { return drainRate_; }

private:
    bool started_ = false;
    double drainRate_ = 0;
    std::int64_t cap_ = 0;
    std::int64_t clearSince_ = 0;   // when the queue was last found waiting
    std::int64_t waitingSince_ = 0; // since when it has been waiting; 0: it is clear
    std::int64_t lastRaise_ = 0;
};

} // namespace zelto
