#pragma once
// What one connection's link drains, measured from the bytes the connection queued and the bytes
// still unsent (its own write queue and the socket's), and the policy drawn from it: the status a
// video sender paces to, the window of bulk a download may keep waiting (BulkPace), and the
// socket's own bound on unsent bytes (TCP_NOTSENT_LOWAT). The connection keeps the transport; this
// keeps the measure, so neither the socket's life nor the reading of frames mixes with it.
//
// Threads: noteQueued, noteBulk, bulkWindow and published from any thread; the rest on the
// connection's queue only, which owns the socket the descriptor names.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "host/base/StreamOutputSink.h"
#include "host/runtime/BulkPace.h"

namespace zelto {

class LinkMeter {
public:
    using LinkStatus = StreamOutputSink::LinkStatus;

    // How long after a bulk frame the status still says bulk is moving: longer than a download
    // waits between its chunks on any link it keeps busy.
    static constexpr std::int64_t kBulkLingerMicros = 500'000;
    // After writes, samples of the drain rate are taken at most this often.
    static constexpr std::int64_t kSampleAfterWriteMicros = 10'000;

    // `bytes` more were handed towards TCP (queued, or written from a sender's thread).
    void noteQueued(std::int64_t bytes) { queuedTotal_ += bytes; }
    // A bulk frame (a file chunk) was queued now.
    void noteBulk();
    // The bulk a download may keep waiting unsent.
    std::int64_t bulkWindow() const { return bulkWindow_.load(); }
    // The status last published.
    std::optional<LinkStatus> published();

    // Queue only. `socket` is the connection's descriptor, or -1 once it is closed; `queued` the
    // bytes its write queue holds unsent.
    // Sets the socket's first bound on unsent bytes.
    void start(int socket);
    // The link's status now; nothing without a socket.
    std::optional<LinkStatus> take(int socket, std::int64_t queued) const;
    // Takes the status, learns from it, and publishes it (or nothing, when the link cannot be
    // measured: video over datagrams, which are never acknowledged).
    void refresh(int socket, std::int64_t queued, bool measurable);
    // After a write: learns from the status when a sample is due.
    void afterWrite(int socket, std::int64_t queued);

private:
    void learn(int socket, const std::optional<LinkStatus>& status);
    void setKernelUnsent(int socket, std::int64_t bytes);

    std::atomic<std::int64_t> queuedTotal_{0};
    std::atomic<std::int64_t> lastBulkMicros_{0};
    std::atomic<std::int64_t> bulkWindow_{BulkPace::kFloorBytes};
    std::mutex publishedMutex_;
    std::optional<LinkStatus> published_; // guarded by publishedMutex_
    // Queue only.
    BulkPace pace_;
    std::int64_t kernelUnsent_ = 0; // the socket's TCP_NOTSENT_LOWAT as last set
    std::int64_t nextSampleMicros_ = 0;
};

} // namespace zelto
