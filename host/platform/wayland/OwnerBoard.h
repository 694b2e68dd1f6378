#pragma once
// What a clipboard session's event thread publishes for its callers: whether the session still
// runs, the change count, and the clipboard's owner (our own offer, or another program's types).
// Every session keeps its owner here, so a change is counted and published the same way whatever
// the compositor speaks.
//
// Threads: the event thread writes (and the opening thread before it starts); any thread reads:
// the count and liveness are atomics, the owner a snapshot under a mutex. The change callback is
// called on the writing thread, after the count moved.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/base/Guarded.h"
#include "host/platform/wayland/ClipboardSession.h"

namespace zelto {

class OwnerBoard {
public:
    bool alive() const { return alive_.load(); }
    std::int64_t changeCount() const { return changes_.load(); }
    ClipboardSession::Owner owner() const;
    // Called after every move of the change count; replaces the one before (empty: none), which
    // is not called any more once this returns.
    void onChange(std::function<void()> callback);

    // Another program owns the clipboard now, with `types` (absent: unknown); a change to count
    // when `counted`.
    void another(std::optional<std::vector<std::string>> types, bool counted);
    // We own it, offering `offer` as `types`: the change count with this change counted.
    std::int64_t ours(std::shared_ptr<const waylandclipboard::Offer> offer,
                      std::vector<std::string> types);
    // What was there before the session started is no change.
    void restartCount() { changes_ = 0; }
    // The session ended: nothing to read any more. False when it had ended already.
    bool end();

private:
    void changed();

    std::atomic<bool> alive_{true};
    std::atomic<std::int64_t> changes_{0};
    mutable Mutex mutex_;
    std::shared_ptr<const waylandclipboard::Offer> ours_ ZELTO_GUARDED_BY(mutex_);
    std::optional<std::vector<std::string>> types_ ZELTO_GUARDED_BY(mutex_);
    Mutex callbackMutex_; // held while the callback runs, so a replaced one has returned
    std::function<void()> callback_ ZELTO_GUARDED_BY(callbackMutex_);
};

} // namespace zelto
