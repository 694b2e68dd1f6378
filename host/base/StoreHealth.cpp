/*
 * Keeps, under one lock, the latest save error for each store file and the list of unseen
 * set-aside notices, and builds the panel's status line from them. Any failure outranks every
 * notice.
 */
#include "host/base/StoreHealth.h"

#include <filesystem>

#include "host/base/Guarded.h"

namespace zelto {

StoreHealth& StoreHealth::process() {
    static StoreHealth health;
    return health;
}

void StoreHealth::failed(const std::string& file, const std::string& description) {
    LockGuard lock(mutex_);
    // A later failure of the same file replaces its description, so there is one entry per path
    // until `saved` erases it.
    failures_[file] = description;
}

void StoreHealth::saved(const std::string& file) {
    LockGuard lock(mutex_);
    failures_.erase(file);
}

void StoreHealth::setAside(const std::string& notice) {
    LockGuard lock(mutex_);
    notices_.push_back(notice);
}

void StoreHealth::seen(const std::string& notice) {
    LockGuard lock(mutex_);
    // Removes every equal notice, so a notice set aside twice is cleared by one sighting.
    std::erase(notices_, notice);
}

std::vector<std::string> StoreHealth::notices() const {
    LockGuard lock(mutex_);
    return notices_;
}

std::map<std::string, std::string> StoreHealth::failures() const {
    LockGuard lock(mutex_);
    return failures_;
}

std::optional<std::string> StoreHealth::statusText() const {
    LockGuard lock(mutex_);
    if (failures_.empty())
        return notices_.empty() ? std::nullopt : std::optional(notices_.front());
    // The map orders by full path, so the lowest path is named. Failures for /a/x.json and
    // /b/y.json give "Cannot save x.json: <why> (and 1 more)".
    const auto& [file, why] = *failures_.begin();
    std::string text =
        "Cannot save " + std::filesystem::path(file).filename().string() + ": " + why;
    if (failures_.size() > 1)
        text += " (and " + std::to_string(failures_.size() - 1) + " more)";
    return text;
}

} // namespace zelto
