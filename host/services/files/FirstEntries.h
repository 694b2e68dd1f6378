#pragma once
// The first entries of a folder in the order a listing shows them: folders first, then names
// compared case-insensitively under the user's locale (accents still count), names equal under it
// in byte order. Kept while the folder is read, at most `limit` at once (a heap of the first so
// far), so a folder of any size costs the listing `limit` entries of memory, and the entries of
// the rest are never looked up at all.
//
// Threads: a plain value, without a lock: one listing makes and fills it on one thread (the
// browser's queue, "zelto.browser").
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "kit/models/Files.h"

namespace zelto {

class FirstEntries {
public:
    explicit FirstEntries(std::size_t limit);
    ~FirstEntries();
    FirstEntries(const FirstEntries&) = delete;
    FirstEntries& operator=(const FirstEntries&) = delete;

    // Whether an entry would be kept now: false once `limit` entries come before it.
    bool wouldKeep(bool isDirectory, const std::string& name) const;
    // Keeps `entry`, letting the last kept go when `limit` are kept already.
    void add(RemoteFileEntry entry);
    // Counts an entry seen (kept or not), so the listing can tell how many it left out.
    void noteSeen() { ++seen_; }
    std::size_t seen() const { return seen_; }

    // The entries kept, in the listing's order.
    std::vector<RemoteFileEntry> take();

    // The listing's order.
    bool before(bool aIsDirectory, const std::string& a, bool bIsDirectory,
                const std::string& b) const;

private:
    struct Order; // the locale's collation; none: names in byte order

    const std::size_t limit_;
    std::unique_ptr<Order> order_;
    std::vector<RemoteFileEntry> heap_; // a max-heap in the listing's order: the last on top
    std::size_t seen_ = 0;
};

} // namespace zelto
