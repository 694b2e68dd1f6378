#pragma once
// Which store files the host could not save at their last write. Every store write reports here,
// so the tray panel can show that something the user changed is not on disk yet; the mark stays
// until a later write of that file succeeds.
//
// Thread-safe: writers report from their stores' queues, the panel reads on the main thread.
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace zelto {

class StoreHealth {
public:
    // The one instance of the process.
    static StoreHealth& process();

    void failed(const std::string& file, const std::string& description);
    void saved(const std::string& file);

    // The failing files (full paths) and each one's last error.
    std::map<std::string, std::string> failures() const;
    // A line for the panel naming the first failing file and why, with a count of the others;
    // nothing while every store is saved.
    std::optional<std::string> statusText() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> failures_;
};

} // namespace zelto
