#include "host/runtime/LinkMeter.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

#include "host/base/Clock.h"

namespace zelto {

namespace {

std::int64_t nowMicros() {
    return static_cast<std::int64_t>(monotonicMicros());
}

} // namespace

void LinkMeter::noteBulk() {
    lastBulkMicros_ = nowMicros();
}

std::optional<LinkMeter::LinkStatus> LinkMeter::published() {
    std::lock_guard lock(publishedMutex_);
    return published_;
}

void LinkMeter::start(int socket) {
    setKernelUnsent(socket, pace_.kernelUnsent());
}

std::optional<LinkMeter::LinkStatus> LinkMeter::take(int socket, std::int64_t queued) const {
    if (socket < 0)
        return std::nullopt;
    int inSocket = 0;
    if (::ioctl(socket, SIOCOUTQ, &inSocket) != 0)
        inSocket = 0;
    const auto unsent = queued + std::max(inSocket, 0);
    const auto now = nowMicros();
    return LinkStatus{.unsentBytes = unsent,
                      .deliveredBytes = std::max<std::int64_t>(queuedTotal_ - unsent, 0),
                      .atMicros = now,
                      .bulkBytes = now - lastBulkMicros_.load() < kBulkLingerMicros
                                       ? bulkWindow_.load() + kernelUnsent_
                                       : 0};
}

void LinkMeter::refresh(int socket, std::int64_t queued, bool measurable) {
    auto status = take(socket, queued);
    learn(socket, status);
    if (!measurable)
        status.reset();
    std::lock_guard lock(publishedMutex_);
    published_ = status;
}

void LinkMeter::afterWrite(int socket, std::int64_t queued) {
    const auto now = nowMicros();
    if (now < nextSampleMicros_)
        return;
    nextSampleMicros_ = now + kSampleAfterWriteMicros;
    learn(socket, take(socket, queued));
}

void LinkMeter::learn(int socket, const std::optional<LinkStatus>& status) {
    if (!status || !pace_.sample(*status))
        return;
    bulkWindow_ = pace_.window();
    setKernelUnsent(socket, pace_.kernelUnsent());
}

void LinkMeter::setKernelUnsent(int socket, std::int64_t bytes) {
    // Changed only when it moves by half or more: a setsockopt per sample is not free.
    const bool near = bytes * 2 < kernelUnsent_ * 3 && bytes * 3 > kernelUnsent_ * 2;
    if ((kernelUnsent_ != 0 && near) || socket < 0)
        return;
    const int lowat = static_cast<int>(bytes);
    if (::setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat) == 0)
        kernelUnsent_ = bytes;
}

} // namespace zelto
