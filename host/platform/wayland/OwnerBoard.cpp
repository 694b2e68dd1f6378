/*
 * Keeps the owner snapshot under mutex_ and counts changes atomically, calling the registered
 * callback under its own mutex after each counted change.
 */
#include "host/platform/wayland/OwnerBoard.h"

#include "host/base/Guarded.h"

namespace zelto {

ClipboardSession::Owner OwnerBoard::owner() const {
    LockGuard lock(mutex_);
    return {alive_.load(), ours_, types_};
}

void OwnerBoard::onChange(std::function<void()> callback) {
    LockGuard lock(callbackMutex_);
    callback_ = std::move(callback);
}

void OwnerBoard::changed() {
    LockGuard lock(callbackMutex_);
    if (callback_)
        callback_();
}

void OwnerBoard::another(std::optional<std::vector<std::string>> types, bool counted) {
    {
        LockGuard lock(mutex_);
        ours_.reset();
        types_ = std::move(types);
    }
    // An uncounted update replaces the owner but moves no count and calls no callback.
    if (!counted)
        return;
    ++changes_;
    changed();
}

std::int64_t OwnerBoard::ours(std::shared_ptr<const waylandclipboard::Offer> offer,
                              std::vector<std::string> types) {
    {
        LockGuard lock(mutex_);
        ours_ = std::move(offer);
        types_ = std::move(types);
    }
    // The value returned is the one this increment produced, even if another change follows before
    // the caller uses it.
    const auto count = ++changes_;
    changed();
    return count;
}

bool OwnerBoard::end() {
    // The exchange lets only the first caller clear the owner and return true.
    if (!alive_.exchange(false))
        return false;
    LockGuard lock(mutex_);
    ours_.reset();
    types_.reset();
    return true;
}

} // namespace zelto
