#include "kit/base/BufferPool.h"

#include <utility>

namespace zelto {

Bytes BufferPool::take(std::size_t size) {
    Bytes buffer;
    {
        LockGuard lock(mutex_);
        // The most recently given back first: its bytes are the likeliest still in the cache.
        for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
            if (it->capacity() < size)
                continue;
            buffer = std::move(*it);
            kept_.erase(std::next(it).base());
            keptBytes_ -= buffer.capacity();
            break;
        }
    }
    // Only growth beyond the buffer's last size is zero-filled; shrinking touches nothing.
    buffer.resize(size);
    return buffer;
}

void BufferPool::give(Bytes buffer) {
    const std::size_t capacity = buffer.capacity();
    if (capacity < kMinCapacity)
        return;
    LockGuard lock(mutex_);
    if (keptBytes_ + capacity > maxBytes_)
        return; // freed as it goes out of scope, after the lock
    keptBytes_ += capacity;
    kept_.push_back(std::move(buffer));
}

std::shared_ptr<Bytes> BufferPool::share(Bytes buffer) {
    return std::shared_ptr<Bytes>(new Bytes(std::move(buffer)), [this](Bytes* shared) {
        give(std::move(*shared));
        delete shared;
    });
}

std::size_t BufferPool::keptBytes() const {
    LockGuard lock(mutex_);
    return keptBytes_;
}

} // namespace zelto
