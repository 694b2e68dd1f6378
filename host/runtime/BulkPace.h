#pragma once
// How much bulk (a download's file frames) one connection lets wait unsent in front of the next
// frame, learnt from how fast its link drains. Every frame keeps its place in the one write
// queue, so a pong, a reply, a terminal's output or a picture sent after a bulk frame waits until
// all bulk before it has crossed the link. On a phone's link a backlog sized for memory (the
// droppable threshold, 12 MiB) is tens of seconds of that: the session looks frozen. Bulk kept to
// kWindowMicros of the link's rate holds that wait to a fraction of a second, and on a fast link
// the same fraction of a second is megabytes, so it never slows one.
//
// The drain rate comes from the link's status (StreamOutputSink::LinkStatus) sampled at least
// kSampleMicros apart: while bytes waited through a sample the rate is the link's own and the
// estimate moves towards it; while the link was idle a sample shows only the sender's rate, which
// the link's is at least. The kernel's own share of unsent bytes is kept near what the link
// drains in kKernelMicros (TCP_NOTSENT_LOWAT), so bytes handed to the socket do not wait there
// either.
//
// Pure logic on the caller's clock; one caller at a time (the connection's queue).
#include <algorithm>
#include <cstdint>
#include <optional>

#include "host/base/StreamOutputSink.h"

namespace zelto {

class BulkPace {
public:
    // The bulk a connection may hold unsent, in time of its link.
    static constexpr std::int64_t kWindowMicros = 100'000;
    // Never less than this: a few chunks in flight keep the file reader, the digest and the
    // socket busy at once, and the link's rate is learnt from there.
    static constexpr std::int64_t kFloorBytes = 48 * 1024;
    // Nor more than what may wait in any case.
    static constexpr std::int64_t kCeilingBytes = StreamOutputSink::kBackpressureThreshold;
    // The kernel's unsent bytes, in time of the link, within these bounds.
    static constexpr std::int64_t kKernelMicros = 20'000;
    static constexpr std::int64_t kKernelFloorBytes = 16 * 1024;
    static constexpr std::int64_t kKernelCeilingBytes = 4 * 1024 * 1024;
    // Samples of the drain rate span at least this long.
    static constexpr std::int64_t kSampleMicros = 40'000;
    // While fewer bytes than this wait, the link counts as idle.
    static constexpr std::int64_t kBusyBytes = 16 * 1024;

    // Takes a status of the link; true when it finished a sample.
    bool sample(const StreamOutputSink::LinkStatus& status) {
        if (!start_ || status.atMicros < start_->atMicros ||
            status.deliveredBytes < start_->deliveredBytes) {
            start_ = status;
            return false;
        }
        const auto span = status.atMicros - start_->atMicros;
        if (span < kSampleMicros)
            return false;
        const double rate = static_cast<double>(status.deliveredBytes - start_->deliveredBytes) *
                            1e6 / static_cast<double>(span);
        const bool busy = std::min(start_->unsentBytes, status.unsentBytes) > kBusyBytes;
        if (busy)
            rate_ = rate_ == 0 ? rate : rate_ + (rate - rate_) / 4;
        else
            rate_ = std::max(rate_, rate);
        start_ = status;
        return true;
    }

    // Bytes per second, as learnt (0: not yet).
    double drainRate() const { return rate_; }

    std::int64_t window() const { return within(kWindowMicros, kFloorBytes, kCeilingBytes); }
    std::int64_t kernelUnsent() const {
        return within(kKernelMicros, kKernelFloorBytes, kKernelCeilingBytes);
    }

private:
    std::int64_t within(std::int64_t micros, std::int64_t floor, std::int64_t ceiling) const {
        const double bytes = rate_ * static_cast<double>(micros) / 1e6;
        if (bytes >= static_cast<double>(ceiling))
            return ceiling;
        return std::max(floor, static_cast<std::int64_t>(bytes));
    }

    std::optional<StreamOutputSink::LinkStatus> start_;
    double rate_ = 0;
};

} // namespace zelto
