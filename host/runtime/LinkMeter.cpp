#include "host/runtime/LinkMeter.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

#include "host/base/Clock.h"

namespace zelto {

namespace {

std::int64_t nowMicros() {
    return static_cast<std::int64_t>(monotonicMicros());
}

// The start of the kernel's struct tcp_info, as far as this reads it. The kernel only ever adds
// fields at its end, and copies as much as it is asked for; the system's <netinet/tcp.h> stops
// before the counts read here, and <linux/tcp.h> cannot sit beside it.
struct TcpInfoHead {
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
static_assert(offsetof(TcpInfoHead, bytesAcked) == 120 && offsetof(TcpInfoHead, minRtt) == 148 &&
                  offsetof(TcpInfoHead, deliveryRate) == 160,
              "the kernel's layout of struct tcp_info");
// IPPROTO_TCP's TCP_INFO and TCP_NOTSENT_LOWAT, as the kernel numbers them.
constexpr int kTcpInfo = 11;
constexpr int kTcpNotsentLowat = 25;

} // namespace

void LinkMeter::noteBulk() {
    lastBulkMicros_ = nowMicros();
}

std::optional<LinkMeter::LinkStatus> LinkMeter::published() {
    LockGuard lock(publishedMutex_);
    return published_;
}

void LinkMeter::start(int socket) {
    lastDrainMicros_ = nowMicros();
    if (const auto kernel = read(socket))
        acknowledgedBase_ = kernel->acknowledged;
    setKernelUnsent(socket, estimate_.kernelUnsent());
}

std::optional<LinkMeter::Kernel> LinkMeter::read(int socket) const {
    if (socket < 0)
        return std::nullopt;
    TcpInfoHead info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, kTcpInfo, &info, &length) != 0 || length < sizeof info)
        return std::nullopt;
    int held = 0; // unsent and unacknowledged
    if (::ioctl(socket, SIOCOUTQ, &held) != 0)
        held = 0;
    const auto unsent = static_cast<std::int64_t>(info.notsentBytes);
    return Kernel{
        .acknowledged = static_cast<std::int64_t>(info.bytesAcked) - acknowledgedBase_,
        .unsent = unsent,
        .inFlight = std::max<std::int64_t>(held - unsent, 0),
        .minRttMicros = info.minRtt,
        .atMicros = nowMicros(),
    };
}

std::optional<LinkMeter::LinkStatus> LinkMeter::take(int socket) const {
    const auto kernel = read(socket);
    if (!kernel)
        return std::nullopt;
    const auto delivered = std::max<std::int64_t>(kernel->acknowledged, 0);
    return LinkStatus{.unsentBytes = std::max<std::int64_t>(queuedTotal_.load() - delivered, 0),
                      .deliveredBytes = delivered,
                      .atMicros = kernel->atMicros,
                      .bulkBytes = kernel->atMicros - lastBulkMicros_.load() < kBulkLingerMicros
                                       ? bulkWindow_.load() + kernelHeld_.load()
                                       : 0,
                      .drainRate = static_cast<std::int64_t>(estimate_.drainRate())};
}

void LinkMeter::refresh(int socket, std::int64_t queued, bool measurable) {
    if (const auto kernel = read(socket))
        learn(socket, *kernel, queued);
    auto status = take(socket);
    if (!measurable)
        status.reset();
    LockGuard lock(publishedMutex_);
    published_ = status;
}

FrameWriter::Room LinkMeter::room(int socket, std::int64_t queued) {
    const auto kernel = read(socket);
    if (!kernel)
        return {}; // no bound: the write meets whatever became of the socket
    learn(socket, *kernel, queued);
    const auto room = estimate_.room({.unsentBytes = kernel->unsent,
                                      .inFlightBytes = kernel->inFlight,
                                      .minRttMicros = kernel->minRttMicros},
                                     kernelUnsent_);
    return {.bytes = room.bytes, .retryMicros = room.retryMicros};
}

void LinkMeter::afterWrite(int socket, std::int64_t queued) {
    if (const auto kernel = read(socket))
        learn(socket, *kernel, queued);
}

void LinkMeter::learn(int socket, const Kernel& kernel, std::int64_t queued) {
    if (kernel.acknowledged > lastAcknowledged_ ||
        (queued == 0 && kernel.unsent == 0 && kernel.inFlight == 0))
        lastDrainMicros_ = kernel.atMicros;
    lastAcknowledged_ = std::max(lastAcknowledged_, kernel.acknowledged);
    // Bytes waited while the write queue or the socket held some unsent: the sender was ahead.
    if (!estimate_.sample({.atMicros = kernel.atMicros,
                           .deliveredBytes = kernel.acknowledged,
                           .waiting = queued > 0 || kernel.unsent > 0}))
        return;
    bulkWindow_ = estimate_.window();
    drainRate_ = static_cast<std::int64_t>(estimate_.drainRate());
    const auto held = estimate_.kernelHeld(kernel.minRttMicros);
    kernelHeld_ = held == LinkEstimate::kNoBound ? estimate_.kernelUnsent() : held;
    setKernelUnsent(socket, estimate_.kernelUnsent());
}

void LinkMeter::setKernelUnsent(int socket, std::int64_t bytes) {
    // Changed only when it moves by half or more: a setsockopt per sample is not free.
    const bool near = bytes * 2 < kernelUnsent_ * 3 && bytes * 3 > kernelUnsent_ * 2;
    if ((kernelUnsent_ != 0 && near) || socket < 0)
        return;
    const int lowat = static_cast<int>(bytes);
    if (::setsockopt(socket, IPPROTO_TCP, kTcpNotsentLowat, &lowat, sizeof lowat) == 0)
        kernelUnsent_ = bytes;
}

} // namespace zelto
