#pragma once
// Which bytes of an upload have arrived. Chunks may come in any order; the upload's digest can
// only be fed in file order, so this keeps the contiguous prefix from byte 0 (the bytes already
// hashed) apart from the pieces that arrived beyond it. When a chunk reaches the prefix, the
// pieces it joins become part of the prefix, and the bytes of them past the chunk are the ones
// that must be read back from the file and hashed: each byte is hashed exactly once, and the end
// of the upload needs no second pass over the file.
//
// The prefix never changes once hashed: a chunk that repeats bytes of it has those bytes cut
// off (`accept`), so the file on disk is always what was hashed.
//
// Threads: pure bookkeeping, no I/O and no lock; used on the file engine's receive queue only.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

namespace zelto {

class ReceivedRanges {
public:
    // [from, to) in file offsets.
    struct Range {
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        bool operator==(const Range&) const = default;
    };

    explicit ReceivedRanges(std::uint64_t size) : size_(size) {}

    // The part of a chunk [from, to) (within the size) that is new to the file: the bytes from
    // the prefix on; nothing when all of it lies within the prefix.
    std::optional<Range> unconfirmedPart(std::uint64_t from, std::uint64_t to) const;

    // Records `written` (a result of unconfirmedPart, now written to the file). When it starts at
    // the prefix, the prefix grows over it and over any piece it reaches; the returned range is
    // what of those pieces lies past `written` and must be read back and hashed in that order.
    std::optional<Range> add(Range written);

    std::uint64_t prefix() const { return prefix_; }
    std::uint64_t size() const { return size_; }
    // Every byte of the size has arrived.
    bool complete() const { return prefix_ == size_; }
    // Separate pieces waiting beyond the prefix.
    std::size_t pieces() const { return pieces_.size(); }

private:
    std::uint64_t size_;
    std::uint64_t prefix_ = 0;
    // Start -> end of each piece beyond the prefix; disjoint and never touching each other.
    std::map<std::uint64_t, std::uint64_t> pieces_;
};

} // namespace zelto
