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

namespace {

bool keyBefore(const std::string& a, const std::string& b) {
    // Unsigned bytes, as collation keys compare.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

} // namespace

FirstEntries::FirstEntries(std::size_t limit) : limit_(limit), order_(std::make_unique<Order>()) {
    // The C locale's collation is plain code-point order, upper case before lower; such a user
    // gets the language-neutral order instead, which ignores case as asked.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::strcmp(locale.getVariant(), "POSIX") == 0)
        locale = icu::Locale::getRoot();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    if (U_SUCCESS(status) && collator) {
        collator->setStrength(icu::Collator::SECONDARY);
        order_->collator = std::move(collator);
    }
    heap_.reserve(limit_);
}

FirstEntries::~FirstEntries() = default;

std::string FirstEntries::keyOf(bool isDirectory, const std::string& name) const {
    std::string key(1, isDirectory ? '\0' : '\1');
    if (order_->collator) {
        const auto text = icu::UnicodeString::fromUTF8(name);
        std::string sortKey(64, '\0');
        for (;;) {
            const int32_t length =
                order_->collator->getSortKey(text, reinterpret_cast<uint8_t*>(sortKey.data()),
                                             static_cast<int32_t>(sortKey.size()));
            if (length <= 0)
                break;
            if (static_cast<std::size_t>(length) <= sortKey.size()) {
                // Without its closing 0 byte, which only the separator below may stand for.
                sortKey.resize(static_cast<std::size_t>(length) - 1);
                key += sortKey;
                break;
            }
            sortKey.assign(static_cast<std::size_t>(length), '\0');
        }
    }
    // Names the collation holds equal keep their byte order. A collation key holds no 0 byte.
    key += '\0';
    key += name;
    return key;
}

bool FirstEntries::wouldKeep(const std::string& key) const {
    return heap_.size() < limit_ || keyBefore(key, heap_.front().key);
}

void FirstEntries::add(std::string key, RemoteFileEntry entry) {
    if (!wouldKeep(key))
        return;
    const auto later = [](const Kept& a, const Kept& b) { return keyBefore(a.key, b.key); };
    if (heap_.size() == limit_) {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        heap_.pop_back();
    }
    heap_.push_back(Kept{std::move(key), std::move(entry)});
    std::push_heap(heap_.begin(), heap_.end(), later);
}

std::vector<RemoteFileEntry> FirstEntries::take() {
    std::sort(heap_.begin(), heap_.end(),
              [](const Kept& a, const Kept& b) { return keyBefore(a.key, b.key); });
    std::vector<RemoteFileEntry> out;
    out.reserve(heap_.size());
    for (auto& kept : heap_)
        out.push_back(std::move(kept.entry));
    heap_.clear();
    return out;
}

} // namespace zelto
