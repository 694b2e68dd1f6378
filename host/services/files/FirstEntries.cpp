/*
 * Keeps the first `limit` folder entries in listing order while entries stream in, in a max-heap
 * whose top is the last entry kept. The constructor picks an ICU collator for the default locale,
 * or the root locale for a POSIX one, at secondary strength; if it can't be created, names compare
 * by bytes. Callers ask wouldKeep before building an entry, then add it, and add drops the heap's
 * top once full. take sorts the heap into listing order and hands it out.
 */
#include "host/services/files/FirstEntries.h"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace zelto {

struct FirstEntries::Order {
    std::unique_ptr<icu::Collator> collator;
};

FirstEntries::FirstEntries(std::size_t limit) : limit_(limit), order_(std::make_unique<Order>()) {
    // The C locale's collation is plain code-point order, upper case before lower; such a user
    // gets the language-neutral order instead, which ignores case as asked.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::strcmp(locale.getVariant(), "POSIX") == 0)
        locale = icu::Locale::getRoot();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    if (U_SUCCESS(status) && collator) {
        // Secondary strength: case differences are ignored, accents still count.
        collator->setStrength(icu::Collator::SECONDARY);
        order_->collator = std::move(collator);
    }
    heap_.reserve(limit_);
}

FirstEntries::~FirstEntries() = default;

bool FirstEntries::before(bool aIsDirectory, const std::string& a, bool bIsDirectory,
                          const std::string& b) const {
    // Any folder comes before any file, whatever their names.
    if (aIsDirectory != bIsDirectory)
        return aIsDirectory;
    if (order_->collator) {
        UErrorCode status = U_ZERO_ERROR;
        const auto order = order_->collator->compareUTF8(a, b, status);
        // A failed comparison or a collation tie falls through to byte order, so the order stays
        // total.
        if (U_SUCCESS(status) && order != UCOL_EQUAL)
            return order == UCOL_LESS;
    }
    // Names the collation holds equal keep their byte order.
    return a < b;
}

bool FirstEntries::wouldKeep(bool isDirectory, const std::string& name) const {
    return heap_.size() < limit_ ||
           before(isDirectory, name, heap_.front().isDirectory, heap_.front().name);
}

void FirstEntries::add(RemoteFileEntry entry) {
    if (!wouldKeep(entry.isDirectory, entry.name))
        return;
    const auto later = [this](const RemoteFileEntry& a, const RemoteFileEntry& b) {
        return before(a.isDirectory, a.name, b.isDirectory, b.name);
    };
    // Full: the top, which wouldKeep showed comes after the new entry, is dropped.
    if (heap_.size() == limit_) {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        heap_.pop_back();
    }
    heap_.push_back(std::move(entry));
    std::push_heap(heap_.begin(), heap_.end(), later);
}

std::vector<RemoteFileEntry> FirstEntries::take() {
    std::sort_heap(heap_.begin(), heap_.end(),
                   [this](const RemoteFileEntry& a, const RemoteFileEntry& b) {
                       return before(a.isDirectory, a.name, b.isDirectory, b.name);
                   });
    // The heap is left empty; the seen count is not reset.
    return std::exchange(heap_, {});
}

} // namespace zelto
