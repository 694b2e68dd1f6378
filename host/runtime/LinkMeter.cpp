/*
 * Keeps one connection's link measure from the kernel's reports on its socket. `read` turns a raw
 * report into acknowledged, unsent and in-flight bytes, counted from where `start` began. `learn`
 * feeds that into the LinkEstimate, and after each finished sample it republishes the bounds (bulk
 * window, kernel-held bytes, drain rate) in atomics and moves TCP_NOTSENT_LOWAT. `room`,
 * `afterWrite` and `refresh` each read and learn first. `take` combines the latest reading with
 * those atomics into the status that `refresh` publishes under its lock. Call `start` before the
 * others so acknowledged counts begin at zero.
 */
#include "host/runtime/LinkMeter.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <utility>

#include "host/base/Clock.h"

namespace zelto {

namespace {

std::int64_t nowMicros() {
    return static_cast<std::int64_t>(monotonicMicros());
}

// The build fails if TcpInfo's fields move away from the offsets the kernel uses for them.
static_assert(offsetof(LinkMeter::TcpInfo, bytesAcked) == 120 &&
                  offsetof(LinkMeter::TcpInfo, notsentBytes) == 144 &&
                  offsetof(LinkMeter::TcpInfo, minRtt) == 148 &&
                  offsetof(LinkMeter::TcpInfo, deliveryRate) == 160,
              "the kernel's layout of struct tcp_info");
// IPPROTO_TCP's TCP_INFO and TCP_NOTSENT_LOWAT, as the kernel numbers them.
constexpr int kTcpInfo = 11;
constexpr int kTcpNotsentLowat = 25;

// A short copy means the kernel returned less than the fields read here, so the report is refused.
// A failed SIOCOUTQ counts as nothing held, which makes in-flight bytes zero.
std::optional<LinkMeter::KernelReport> reportOf(int socket) {
    LinkMeter::KernelReport report;
    socklen_t length = sizeof report.info;
    if (::getsockopt(socket, IPPROTO_TCP, kTcpInfo, &report.info, &length) != 0 ||
        length < sizeof report.info)
        return std::nullopt;
    int held = 0;
    if (::ioctl(socket, SIOCOUTQ, &held) != 0)
        held = 0;
    report.heldBytes = held;
    report.atMicros = nowMicros();
    return report;
}

bool setLowat(int socket, int bytes) {
    return ::setsockopt(socket, IPPROTO_TCP, kTcpNotsentLowat, &bytes, sizeof bytes) == 0;
}

} // namespace

// Binds the socket helpers above.
LinkMeter::KernelAccess LinkMeter::socketKernel() {
    return {.report = reportOf, .setUnsentBound = setLowat};
}

LinkMeter::LinkMeter(KernelAccess kernel) : kernel_(std::move(kernel)) {}

void LinkMeter::noteBulk() {
    lastBulkMicros_ = nowMicros();
}

std::optional<LinkMeter::LinkStatus> LinkMeter::published() {
    LockGuard lock(publishedMutex_);
    return published_;
}

// With the base still zero, `read` returns the raw count, so the base becomes that count. A second
// call adds raw minus base and lands on the same value. The drain time is set now so a new meter
// does not look stalled. The first bound is always set, because `kernelUnsent_` is still zero.
void LinkMeter::start(int socket) {
    lastDrainMicros_ = nowMicros();
    if (const auto kernel = read(socket))
        acknowledgedBase_ += kernel->acknowledgedBytes;
    setKernelUnsent(socket, estimate_.kernelUnsent());
}

// Example: held 30000 and unsent 10000 gives 20000 in flight. The clamp keeps in flight at 0 when
// SIOCOUTQ failed and held reads 0.
std::optional<LinkEstimate::Kernel> LinkMeter::read(int socket) const {
    if (socket < 0)
        return std::nullopt;
    const auto report = kernel_.report(socket);
    if (!report)
        return std::nullopt;
    // SIOCOUTQ counts the unsent bytes too: in flight is the rest.
    const auto unsent = static_cast<std::int64_t>(report->info.notsentBytes);
    return LinkEstimate::Kernel{
        .atMicros = report->atMicros,
        .acknowledgedBytes = static_cast<std::int64_t>(report->info.bytesAcked) - acknowledgedBase_,
        .unsentBytes = unsent,
        .inFlightBytes = std::max<std::int64_t>(report->heldBytes - unsent, 0),
        .minRttMicros = report->info.minRtt,
    };
}

// Bulk shows as moving only within kBulkLingerMicros of the last noteBulk. Before any rate is
// known that is 48 KiB of window plus 8 KiB held. A count below the base clamps to 0.
std::optional<LinkMeter::LinkStatus> LinkMeter::take(int socket, std::int64_t queued) const {
    const auto kernel = read(socket);
    if (!kernel)
        return std::nullopt;
    return LinkStatus{.unsentBytes = std::max<std::int64_t>(queued, 0) + kernel->unsentBytes +
                                     kernel->inFlightBytes,
                      .deliveredBytes = std::max<std::int64_t>(kernel->acknowledgedBytes, 0),
                      .atMicros = kernel->atMicros,
                      .bulkBytes = kernel->atMicros - lastBulkMicros_.load() < kBulkLingerMicros
                                       ? bulkWindow_.load() + kernelHeld_.load()
                                       : 0,
                      .drainRate = static_cast<std::int64_t>(estimate_.drainRate())};
}

// Learns before taking, so the published status carries any rate a sample just finished. An
// unmeasurable link still learns but publishes nothing.
void LinkMeter::refresh(int socket, std::int64_t queued, bool measurable) {
    if (const auto kernel = read(socket))
        learn(socket, *kernel, queued);
    auto status = take(socket, queued);
    if (!measurable)
        status.reset();
    LockGuard lock(publishedMutex_);
    published_ = status;
}

// Passes the lowat as last set. While that is 0 the estimate falls back to its own kernel bound.
WriteRoom LinkMeter::room(int socket, std::int64_t queued) {
    const auto kernel = read(socket);
    if (!kernel)
        return {}; // no bound: the write meets whatever became of the socket
    learn(socket, *kernel, queued);
    return estimate_.room(*kernel, kernelUnsent_);
}

void LinkMeter::afterWrite(int socket, std::int64_t queued) {
    if (const auto kernel = read(socket))
        learn(socket, *kernel, queued);
}

// The peer counts as draining when acknowledgements grew or nothing is left anywhere. The bounds
// move only after a sample completes.
void LinkMeter::learn(int socket, const LinkEstimate::Kernel& kernel, std::int64_t queued) {
    if (kernel.acknowledgedBytes > lastAcknowledged_ ||
        (queued == 0 && kernel.unsentBytes == 0 && kernel.inFlightBytes == 0))
        lastDrainMicros_ = kernel.atMicros;
    lastAcknowledged_ = std::max(lastAcknowledged_, kernel.acknowledgedBytes);
    // Bytes waited while the write queue or the socket held some unsent: the sender was ahead.
    if (!estimate_.sample({.atMicros = kernel.atMicros,
                           .deliveredBytes = kernel.acknowledgedBytes,
                           .waiting = queued > 0 || kernel.unsentBytes > 0}))
        return;
    bulkWindow_ = estimate_.window();
    drainRate_ = static_cast<std::int64_t>(estimate_.drainRate());
    const auto held = estimate_.kernelHeld(kernel.minRttMicros);
    // Before the rate is known, kernelHeld is kNoBound. The kernel-unsent bound stands in for it
    // so that the sum in `take` stays finite.
    kernelHeld_ = held == LinkEstimate::kNoBound ? estimate_.kernelUnsent() : held;
    setKernelUnsent(socket, estimate_.kernelUnsent());
}

// The value is skipped while it stays within a factor of 1.5 either way. Example: from 8192, a new
// value of 12000 is kept back (24000 < 24576), while 13000 is set. A failed setsockopt leaves
// `kernelUnsent_` as it was, so the next sample tries again.
void LinkMeter::setKernelUnsent(int socket, std::int64_t bytes) {
    // Changed only when it moves by half or more: a setsockopt per sample is not free.
    const bool near = bytes * 2 < kernelUnsent_ * 3 && bytes * 3 > kernelUnsent_ * 2;
    if ((kernelUnsent_ != 0 && near) || socket < 0)
        return;
    if (kernel_.setUnsentBound(socket, static_cast<int>(bytes)))
        kernelUnsent_ = bytes;
}

} // namespace zelto
