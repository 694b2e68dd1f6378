#pragma once
// Reading a store file of the agent stores back: the decoded value, or nothing when the file is
// missing, unreadable or does not decode (the store then starts from its defaults; the next write
// sets an undecodable file aside first). Runs on the reading store's queue.
#include <filesystem>
#include <optional>
#include <string>

#include "host/base/FileText.h"

#include "kit/json/Json.h"

namespace zelto {

template <class T> std::optional<T> readStoreFile(const std::filesystem::path& file) {
    const auto content = readFileTextIfReadable(file);
    if (!content)
        return std::nullopt;
    try {
        return fromJson<T>(*content);
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

} // namespace zelto
