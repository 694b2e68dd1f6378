#pragma once
// Reading a store file of the agent stores back at start: the decoded value, or nothing when the
// file is missing, unreadable or does not decode. One that does not decode is set aside at once
// and said (HostSupportPaths::setAsideAtStart with `consequence` and `what`); the store then starts
// from its defaults. Runs on the reading store's queue.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/base/FileText.h"
#include "host/base/HostSupportPaths.h"
#include "host/base/Log.h"

#include "kit/json/Json.h"

namespace zelto {

template <class T>
std::optional<T> readStoreFile(const std::filesystem::path& file, std::string_view consequence,
                               std::string_view what) {
    const auto content = readFileTextIfReadable(file);
    if (!content)
        return std::nullopt;
    try {
        return fromJson<T>(*content);
    } catch (const DecodeError&) {
        HostSupportPaths::setAsideAtStart<T>(file, Log::agent, consequence, what);
        return std::nullopt;
    }
}

} // namespace zelto
