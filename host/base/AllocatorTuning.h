#pragma once
// Tunes the C library's allocator for a host that streams: file chunks, video frames and read
// buffers are blocks of a few hundred KiB, made on one thread and freed on another many times a
// second. With the allocator's defaults each such block is either mapped and unmapped afresh or
// handed back to the kernel as soon as a burst is freed, so every new block faults its pages in
// again, which costs more than moving the bytes.
//
// Call tuneAllocatorForStreaming once from main, before any thread starts.
namespace zelto {

// Blocks up to kMmapThreshold come from the allocator's heaps, which keep up to kTrimThreshold
// of freed memory at their top for the next blocks. Larger blocks (frames of several MiB) are
// still mapped and returned whole.
inline constexpr int kMmapThreshold = 1 << 20;
inline constexpr int kTrimThreshold = 16 << 20;

void tuneAllocatorForStreaming();

// Hands the memory the allocator holds free back to the system about a second after the last of
// a burst of calls (folded into one; at most five seconds after the first), on a thread of its
// own, so that what the end of the burst freed is given back too. For the end of a burst that no
// stream will reuse (a crowd of connections gone): the blocks streaming reuses are kept while it
// runs, since only free memory is given back and the heaps' tops stay as the tuning above keeps
// them between trims. Any thread.
void releaseFreeMemorySoon();

// Makes the thread releaseFreeMemorySoon uses, with the descriptors it needs, if it is not made
// yet. A listener calls it as it is made: its release comes after a crowd, when the crowd may have
// taken every descriptor the process may open. Any thread.
void prepareMemoryRelease();

} // namespace zelto
