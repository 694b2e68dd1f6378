#pragma once
// The first entries of a folder in the order a listing shows them: folders first, then names
// compared case-insensitively under the user's locale (accents still count), names equal under it
// in byte order. Kept while the folder is read, at most `limit` at once (a heap of the first so
// far), so a folder of any size costs the listing `limit` entries of memory, and the entries of
// the rest are never looked up at all.
//
// Threads: one at a time.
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

    // Bytes that order as the listing does (compared as unsigned bytes).
    std::string keyOf(bool isDirectory, const std::string& name) const;
    // Whether an entry of `key` would be kept now: false once `limit` entries come before it.
    bool wouldKeep(const std::string& key) const;
    // Keeps `entry` (of `key`), letting the last kept go when `limit` are kept already.
    void add(std::string key, RemoteFileEntry entry);
    // Counts an entry seen (kept or not), so the listing can tell how many it left out.
    void noteSeen() { ++seen_; }
    std::size_t seen() const { return seen_; }

    // The entries kept, in the listing's order.
    std::vector<RemoteFileEntry> take();

private:
    struct Kept {
        std::string key;
        RemoteFileEntry entry;
    };

    struct Order; // the locale's collation; none: names in byte order

    const std::size_t limit_;
    std::unique_ptr<Order> order_;
    std::vector<Kept> heap_; // a max-heap by key: the last kept on top
    std::size_t seen_ = 0;
};

} // namespace zelto
