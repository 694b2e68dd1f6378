#pragma once
// What one connection's link drains, learnt once for the connection from what the kernel reports,
// and every bound drawn from it: the bulk a download may keep waiting in the host's queue, the
// kernel's own unsent bytes, and the bytes the kernel may hold in all (unsent and in flight).
//
// The rate. Samples of the bytes the peer acknowledged span at least kSampleMicros and, on a slow
// link, the time kSampleBytes take at the rate learnt so far (so a sample holds several of the
// link's packets; the first, before any rate, until it holds kSampleBytes), never more than
// kLongestSampleMicros. A sample's end never depends on the bytes it saw once the rate is known:
// acknowledgements come in bursts, and a sample ending on its bytes would end after each one. While
// bytes waited unsent through a whole sample (the host's queue or the socket's never ran dry) the
// sample is the link's own rate, or the bound's when the bound held it lower, and the estimate
// moves towards it: halfway when it is lower (a link that slows is followed within a few samples),
// a quarter of the way when higher. A sample in which the sender ran dry shows only the sender's
// rate, which the link's is at least: it can only raise the estimate.
//
// The bounds. Until the rate is known they start at fixed sizes; then they are times of the link
// within floors low enough that a 1 Mbit/s link keeps those times. Frames keep their order, so
// every frame queued after bulk waits for the bulk and for what the kernel holds. The host's queue
// keeps kWindowMicros of the link for bulk; the kernel's unsent bytes stay near kKernelMicros of it
// (TCP_NOTSENT_LOWAT wakes the writer, and each write is bounded to the room left, since the socket
// option alone does not bound what a write adds); and what the kernel holds in all stays within the
// round trip plus kQueueMicros of the link, so a router's deep queue in front of the peer, which
// the host cannot see, never holds more than that. The last bound is what makes a kernel
// bottleneck's queue short; it also probes: while the link is faster than the estimate, the bytes
// allowed cross within the bare round trip and the next sample is higher by up to (round trip +
// kQueueMicros) / round trip.
//
// Pure logic on the caller's clock.
//
// Threads: a plain value, without a lock; its LinkMeter keeps it and uses it on the connection's
// queue only.
#include <cstdint>
#include <limits>
#include <optional>

#include "host/base/StreamOutputSink.h"
#include "host/runtime/WriteRoom.h"

namespace zelto {

class LinkEstimate {
public:
    // The bulk a connection may keep waiting in its own queue, in time of its link.
    static constexpr std::int64_t kWindowMicros = 100'000;
    // Before the rate is known: a few chunks in flight keep the file reader, the digest and the
    // socket busy at once on any link.
    static constexpr std::int64_t kStartWindowBytes = 48 * 1024;
    // Once it is known, never less than this (a tenth of a second down to 0.66 Mbit/s), nor more
    // than what may wait in any case.
    static constexpr std::int64_t kFloorBytes = 8 * 1024;
    static constexpr std::int64_t kCeilingBytes = StreamOutputSink::kBackpressureThreshold;
    // The kernel's unsent bytes, in time of the link: kKernelStartBytes before the rate is known,
    // then within these bounds (a floor of three packets).
    static constexpr std::int64_t kKernelMicros = 20'000;
    static constexpr std::int64_t kKernelStartBytes = 8 * 1024;
    static constexpr std::int64_t kKernelFloorBytes = 4 * 1024;
    static constexpr std::int64_t kKernelCeilingBytes = 4 * 1024 * 1024;
    // What the kernel holds in all (unsent and unacknowledged): the round trip and this much more
    // of the link, and at least kFlightFloorBytes (a few packets, so delayed acknowledgements
    // never leave the link idle).
    static constexpr std::int64_t kQueueMicros = 50'000;
    static constexpr std::int64_t kFlightFloorBytes = 8 * 1024;
    // A sample spans at least kSampleMicros and the time kSampleBytes take (before the rate is
    // known: until it holds them), or kLongestSampleMicros.
    static constexpr std::int64_t kSampleMicros = 40'000;
    static constexpr std::int64_t kSampleBytes = 24 * 1024;
    static constexpr std::int64_t kLongestSampleMicros = 250'000;
    // A write waiting on the kernel's bound looks again after at least and at most this long.
    static constexpr std::int64_t kShortestRetryMicros = 2'000;
    static constexpr std::int64_t kLongestRetryMicros = 40'000;
    static constexpr std::int64_t kNoBound = std::numeric_limits<std::int64_t>::max();

    // One look at the link.
    struct Reading {
        std::int64_t atMicros = 0;
        // Bytes the peer has acknowledged so far.
        std::int64_t deliveredBytes = 0;
        // Bytes waited unsent, in the host's queue or the socket's: the sender was ahead.
        bool waiting = false;
    };
    // Takes a reading; true when it finished a sample.
    bool sample(const Reading& reading);

    // Bytes per second, as learnt (0: not yet).
    double drainRate() const { return rate_; }

    std::int64_t window() const {
        return rate_ > 0 ? within(kWindowMicros, kFloorBytes, kCeilingBytes) : kStartWindowBytes;
    }
    std::int64_t kernelUnsent() const {
        return rate_ > 0 ? within(kKernelMicros, kKernelFloorBytes, kKernelCeilingBytes)
                         : kKernelStartBytes;
    }
    // What the kernel may hold in all, given the round trip without a queue; kNoBound until the
    // rate is known.
    std::int64_t kernelHeld(std::int64_t minRttMicros) const;

    // What the kernel reports of the socket, as of `atMicros`.
    struct Kernel {
        std::int64_t atMicros = 0;
        // Since the measure started.
        std::int64_t acknowledgedBytes = 0;
        // Not yet sent (TCP_INFO's count), and sent but not acknowledged: together all the
        // socket holds (SIOCOUTQ).
        std::int64_t unsentBytes = 0;
        std::int64_t inFlightBytes = 0;
        // The round trip without a queue (the least seen), not the smoothed one.
        std::int64_t minRttMicros = 0;
    };
    // The room for the next write: wait for the socket to turn writable (`retryMicros` 0: its
    // unsent bytes fell under half of `lowat`, the socket's TCP_NOTSENT_LOWAT), or `retryMicros`
    // for what the kernel holds to drain.
    using Room = WriteRoom;
    Room room(const Kernel& kernel, std::int64_t lowat) const;

private:
    std::int64_t within(std::int64_t micros, std::int64_t floor, std::int64_t ceiling) const;

    std::optional<Reading> start_;
    bool held_ = false; // the host held bytes back all through the sample so far
    double rate_ = 0;
};

} // namespace zelto
