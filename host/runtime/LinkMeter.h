#pragma once
// The connection's flow control, beside its transport: what its link drains, measured once for
// the connection from what the kernel reports of the socket (TCP_INFO: the bytes the peer
// acknowledged, the unsent bytes, the round trip without a queue; SIOCOUTQ: all it holds), and
// everything drawn from it (LinkEstimate): the status every sender reads, with the drain rate a
// video stream paces to; the window of bulk a download may keep waiting; the socket's bound on
// unsent bytes (TCP_NOTSENT_LOWAT); and, before each write of the connection's queue, how much
// that write may hand the kernel, so neither the socket nor a queue in the network the host
// cannot see fills with more than a short time of the link. The connection keeps the transport;
// this keeps the measure and the pace, so neither the socket's life nor the reading of frames
// mixes with it.
//
// Threads: noteQueued, noteBulk, bulkWindow and published from any thread (counts in atomics, the
// published status under its lock); the rest on the connection's queue only, which owns the socket
// the descriptor names.
#include <atomic>
#include <cstdint>
#include <optional>

#include "host/base/Guarded.h"
#include "host/base/StreamOutputSink.h"
#include "host/runtime/FrameWriter.h"
#include "host/runtime/LinkEstimate.h"

namespace zelto {

class LinkMeter {
public:
    using LinkStatus = StreamOutputSink::LinkStatus;

    // How long after a bulk frame the status still says bulk is moving: longer than a download
    // waits between its chunks on any link it keeps busy.
    static constexpr std::int64_t kBulkLingerMicros = 500'000;

    // `bytes` more were handed towards TCP (queued, or written from a sender's thread).
    void noteQueued(std::int64_t bytes) { queuedTotal_ += bytes; }
    // A bulk frame (a file chunk) was queued now.
    void noteBulk();
    // The bulk a download may keep waiting unsent.
    std::int64_t bulkWindow() const { return bulkWindow_.load(); }
    // The status last published.
    std::optional<LinkStatus> published();
    // The drain rate as last learnt, in bytes/s (0: not yet).
    std::int64_t drainRate() const { return drainRate_.load(); }
    // When the peer was last seen taking bytes, or the link last found holding none (monotonic
    // microseconds): seconds old for a peer that stopped reading.
    std::int64_t lastDrainMicros() const { return lastDrainMicros_.load(); }

    // Queue only. `socket` is the connection's descriptor, or -1 once it is closed; `queued` the
    // bytes its write queue holds unsent.
    // Takes the socket's acknowledged count as where this measure starts, and sets its first
    // bound on unsent bytes.
    void start(int socket);
    // The link's status now: unsent is everything handed towards TCP that the peer has not
    // acknowledged (the write queue's, the socket's unsent and its bytes in flight); nothing
    // without a socket.
    std::optional<LinkStatus> take(int socket) const;
    // Takes the status, learns from it, and publishes it (or nothing, when the link cannot be
    // measured: video over datagrams, which are never acknowledged).
    void refresh(int socket, std::int64_t queued, bool measurable);
    // Before a write: learns from the kernel's report and says how much the write may hand it.
    FrameWriter::Room room(int socket, std::int64_t queued);
    // After a write: learns from the kernel's report (a queue that ran dry ends a sample's claim
    // to be the link's own rate).
    void afterWrite(int socket, std::int64_t queued);

private:
    struct Kernel {
        std::int64_t acknowledged = 0; // since start
        std::int64_t unsent = 0;
        std::int64_t inFlight = 0;
        std::int64_t minRttMicros = 0;
        std::int64_t atMicros = 0;
    };
    std::optional<Kernel> read(int socket) const;
    void learn(int socket, const Kernel& kernel, std::int64_t queued);
    void setKernelUnsent(int socket, std::int64_t bytes);

    std::atomic<std::int64_t> queuedTotal_{0};
    std::atomic<std::int64_t> lastBulkMicros_{0};
    std::atomic<std::int64_t> bulkWindow_{LinkEstimate::kFloorBytes};
    std::atomic<std::int64_t> kernelHeld_{LinkEstimate::kFlightFloorBytes};
    std::atomic<std::int64_t> drainRate_{0};
    std::atomic<std::int64_t> lastDrainMicros_{0};
    std::int64_t lastAcknowledged_ = 0; // queue only
    Mutex publishedMutex_;
    std::optional<LinkStatus> published_ ZELTO_GUARDED_BY(publishedMutex_);
    // Queue only.
    LinkEstimate estimate_;
    std::int64_t acknowledgedBase_ = 0; // the socket's acknowledged count at start
    std::int64_t kernelUnsent_ = 0;     // the socket's TCP_NOTSENT_LOWAT as last set
};

} // namespace zelto
