#pragma once
// The buffer one client connection reads its socket into, sized by what arrives: it holds nothing
// until the first bytes are waiting to be read (a connection that has sent nothing costs no
// buffer, so a crowd of silent connections is cheap; before authentication it is given back after
// each read that leaves no frame half-received), then starts small, doubles each time a read
// fills it while data flows, up to kMaxSize, and goes back to its first size only after a run of
// small reads, and never while the stream is in the middle of a frame (a streaming upload would
// otherwise give the buffer back between two pieces of one chunk and grow it again for the next).
//
// Every read's bytes are handed on (to the deframer) before the next read, so a resize keeps
// nothing: growing allocates fresh, uninitialised storage, with no zero-fill and no copy.
//
// Threads: belongs to one connection and is used only on that connection's queue; no lock.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zelto {

class ReadBuffer {
public:
    static constexpr std::size_t kInitialSize = 4 * 1024;
    static constexpr std::size_t kMaxSize = 512 * 1024;
    // A read shorter than kInitialSize is small; this many in a row, with no frame half-received,
    // give the large buffer back.
    static constexpr int kShrinkAfter = 8;

    ReadBuffer() = default;

    // Whether it holds storage yet; `allocate` gives it its first size.
    bool allocated() const { return storage_ != nullptr; }
    void allocate();
    // Gives its storage back: it holds nothing again until the next `allocate`.
    void release() {
        storage_.reset();
        size_ = 0;
        smallReads_ = 0;
    }

    std::uint8_t* data() { return storage_.get(); }
    std::size_t size() const { return size_; }

    // After a read of `length` bytes that have all been consumed. `midFrame` is true while part of
    // a frame is buffered beyond this read (more of it is on its way).
    void afterRead(std::size_t length, bool midFrame);

private:
    void reallocate(std::size_t size);

    std::unique_ptr<std::uint8_t[]> storage_;
    std::size_t size_ = 0;
    int smallReads_ = 0;
};

} // namespace zelto
