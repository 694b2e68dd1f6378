#pragma once
// Large byte buffers kept for reuse once their contents are done with. A stream of large payloads
// (file chunks, both ways) would otherwise allocate a fresh buffer for every one and zero-fill it
// before the bytes that replace the zeros arrive; a recycled buffer is handed out as it is.
//
// A taken buffer has the size asked for and unspecified contents: the bytes of its last use, and
// zeros only beyond the size it had then. Buffers of kMinCapacity and more are kept, no more than
// `maxBytes` of them together; the rest are freed as usual.
//
// Threads: any thread; buffers are typically taken on one thread and given back on another.
#include <cstddef>
#include <memory>
#include <vector>

#include "kit/base/Bytes.h"
#include "kit/base/Mutex.h"

namespace zelto {

class BufferPool {
public:
    // Smaller buffers cost little to make afresh and are not kept.
    static constexpr std::size_t kMinCapacity = 64 * 1024;

    explicit BufferPool(std::size_t maxBytes) : maxBytes_(maxBytes) {}
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // A buffer of `size` bytes: a kept one whose capacity holds `size` (the most recently given
    // back), or a new one.
    Bytes take(std::size_t size);
    // Keeps `buffer` for a later take when it is large enough and there is room; frees it
    // otherwise.
    void give(Bytes buffer);
    // `buffer` shared, given back to this pool when its last holder lets go. The pool must
    // outlive the holders.
    std::shared_ptr<Bytes> share(Bytes buffer);

    // The capacity of the buffers kept now, together.
    std::size_t keptBytes() const;

private:
    const std::size_t maxBytes_;
    mutable Mutex mutex_;
    std::vector<Bytes> kept_ ZELTO_GUARDED_BY(mutex_);
    std::size_t keptBytes_ ZELTO_GUARDED_BY(mutex_) = 0;
};

} // namespace zelto
