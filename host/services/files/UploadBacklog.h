#pragma once
// The bytes of one connection's received upload chunks that wait to be written, and the hold on
// that client's reading while they are too many. A disk that falls behind thus stops the
// connection reading (and TCP slows the client) instead of the host keeping the file in memory,
// and no thread waits for the disk but the one that writes: the thread that reads the client is
// shared with other connections.
//
// The hold is taken once the bytes pass the limit and let go once they are down to half of it,
// so a client held back is read again in one go for several chunks, not chunk by chunk. A chunk
// is counted whole, so the bytes may pass the limit by what one read of the client brought.
//
// Threads: `add` on the connection's queue (where frames are handed on); `remove` on the
// writer's queue; `bytes` and `holding` on any thread. One mutex guards the count and the hold,
// so a hold is never taken after the count that lets it go has been seen.
#include <cstddef>
#include <memory>

#include "host/base/Guarded.h"
#include "host/base/StreamOutputSink.h"

namespace zelto {

class UploadBacklog {
public:
    explicit UploadBacklog(std::size_t limit) : limit_(limit) {}

    // A chunk of `n` bytes from `client` is on its way to be written; past the limit, the
    // client's reading is held (once, whatever the chunks after).
    void add(std::size_t n, const std::weak_ptr<StreamOutputSink>& client);
    // `n` bytes were written, or dropped unwritten; at half the limit the hold goes.
    void remove(std::size_t n);

    std::size_t bytes() const;
    bool holding() const;

private:
    const std::size_t limit_;
    mutable Mutex mutex_;
    std::size_t bytes_ ZELTO_GUARDED_BY(mutex_) = 0;
    std::shared_ptr<void> hold_ ZELTO_GUARDED_BY(mutex_);
    // A hold was asked for, even of a sink that holds nothing.
    bool held_ ZELTO_GUARDED_BY(mutex_) = false;
};

} // namespace zelto
