#include "host/runtime/ReadBuffer.h"

#include <algorithm>

namespace zelto {

void ReadBuffer::allocate() {
    if (!storage_)
        reallocate(kInitialSize);
}

void ReadBuffer::reallocate(std::size_t size) {
    // Nothing in the old storage is still needed (see the header): fresh storage, not a copy.
    storage_.reset();
    storage_ = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    size_ = size;
}

void ReadBuffer::afterRead(std::size_t length, bool midFrame) {
    if (length >= size_) {
        // The read filled the buffer: more is flowing than it holds.
        smallReads_ = 0;
        if (size_ < kMaxSize)
            reallocate(std::min(size_ * 2, kMaxSize));
        return;
    }
    if (length >= kInitialSize) {
        smallReads_ = 0;
        return;
    }
    if (smallReads_ < kShrinkAfter)
        ++smallReads_;
    if (smallReads_ >= kShrinkAfter && !midFrame && size_ > kInitialSize) {
        reallocate(kInitialSize);
        smallReads_ = 0;
    }
}

} // namespace zelto
