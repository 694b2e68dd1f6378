#pragma once
// Which store files the host could not save at their last write, and which it found damaged at
// start. Every store write reports here, so the tray panel can show that something the user
// changed is not on disk yet; the mark stays until a later write of that file succeeds. A store
// set aside at start leaves a notice of what was lost, shown until the user has seen it.
//
// Threads: every call from any thread, under one lock: writers report from their stores' queues,
// the panel reads on the main thread.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/base/Guarded.h"

namespace zelto {

class StoreHealth {
public:
    // The one instance of the process.
    static StoreHealth& process();

    void failed(const std::string& file, const std::string& description);
    void saved(const std::string& file);

    // A store could not be read at start and was set aside; `notice` says what that cost.
    void setAside(const std::string& notice);
    // The user has seen `notice` (a statusText shown to them); a failure stays regardless.
    void seen(const std::string& notice);

    // The failing files (full paths) and each one's last error.
    std::map<std::string, std::string> failures() const;
    // The notices of stores set aside that the user has not seen yet, oldest first.
    std::vector<std::string> notices() const;
    // A line for the panel naming the first failing file and why, with a count of the others;
    // else the oldest notice not yet seen; nothing while every store is saved and seen.
    std::optional<std::string> statusText() const;

private:
    mutable Mutex mutex_;
    std::map<std::string, std::string> failures_ ZELTO_GUARDED_BY(mutex_);
    std::vector<std::string> notices_ ZELTO_GUARDED_BY(mutex_);
};

} // namespace zelto
