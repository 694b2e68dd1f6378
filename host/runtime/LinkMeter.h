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
// What it counts as not yet acknowledged is what the connection's queue holds plus what the
// kernel holds (SIOCOUTQ): every byte written to the socket counts, whichever thread wrote it
// and whether or not it passed through the queue.
//
// The kernel is reached through a `KernelAccess`: the socket's own by default, a test's readings
// otherwise.
//
// Threads: noteBulk, bulkWindow and published from any thread (atomics, the published status
// under its lock); the rest on the connection's queue only, which owns the socket the descriptor
// names. The KernelAccess is called on that queue.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "host/base/Guarded.h"
#include "host/base/StreamOutputSink.h"
#include "host/runtime/LinkEstimate.h"
#include "host/runtime/WriteRoom.h"

namespace zelto {

class LinkMeter {
public:
    using LinkStatus = StreamOutputSink::LinkStatus;

    // How long after a bulk frame the status still says bulk is moving: longer than a download
    // waits between its chunks on any link it keeps busy.
    static constexpr std::int64_t kBulkLingerMicros = 500'000;

    // The start of the kernel's struct tcp_info, as far as this reads it. The kernel only ever
    // adds fields at its end, and copies as much as it is asked for; the system's
    // <netinet/tcp.h> stops before the counts read here, and <linux/tcp.h> cannot sit beside it.
    struct TcpInfo {
        std::uint8_t state, caState, retransmits, probes, backoff, options, windowScales, flags;
        std::uint32_t rto, ato, sndMss, rcvMss;
        std::uint32_t unacked, sacked, lost, retrans, fackets;
        std::uint32_t lastDataSent, lastAckSent, lastDataRecv, lastAckRecv;
        std::uint32_t pmtu, rcvSsthresh, rtt, rttvar, sndSsthresh, sndCwnd, advmss, reordering;
        std::uint32_t rcvRtt, rcvSpace;
        std::uint32_t totalRetrans;
        std::uint64_t pacingRate, maxPacingRate, bytesAcked, bytesReceived;
        std::uint32_t segsOut, segsIn;
        std::uint32_t notsentBytes, minRtt, dataSegsIn, dataSegsOut;
        std::uint64_t deliveryRate;
    };
    // One report of the kernel on a socket: its TCP_INFO, all it holds (SIOCOUTQ: unsent and
    // unacknowledged), and when (monotonic clock).
    struct KernelReport {
        TcpInfo info{};
        std::int64_t heldBytes = 0;
        std::int64_t atMicros = 0;
    };
    struct KernelAccess {
        // Nothing when the socket cannot be read.
        std::function<std::optional<KernelReport>(int socket)> report;
        // Sets the socket's TCP_NOTSENT_LOWAT; false when it could not.
        std::function<bool(int socket, int bytes)> setUnsentBound;
    };
    // The socket's own kernel.
    static KernelAccess socketKernel();

    explicit LinkMeter(KernelAccess kernel = socketKernel());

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
    // acknowledged (the write queue's and all the socket holds); nothing without a socket.
    std::optional<LinkStatus> take(int socket, std::int64_t queued) const;
    // Takes the status, learns from it, and publishes it (or nothing, when the link cannot be
    // measured: video over datagrams, which are never acknowledged).
    void refresh(int socket, std::int64_t queued, bool measurable);
    // Before a write: learns from the kernel's report and says how much the write may hand it.
    WriteRoom room(int socket, std::int64_t queued);
    // After a write: learns from the kernel's report (a queue that ran dry ends a sample's claim
    // to be the link's own rate).
    void afterWrite(int socket, std::int64_t queued);

private:
    std::optional<LinkEstimate::Kernel> read(int socket) const;
    void learn(int socket, const LinkEstimate::Kernel& kernel, std::int64_t queued);
    void setKernelUnsent(int socket, std::int64_t bytes);

    const KernelAccess kernel_;
    std::atomic<std::int64_t> lastBulkMicros_{0};
    std::atomic<std::int64_t> bulkWindow_{LinkEstimate::kStartWindowBytes};
    std::atomic<std::int64_t> kernelHeld_{LinkEstimate::kKernelStartBytes};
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
