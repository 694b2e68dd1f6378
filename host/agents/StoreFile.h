#pragma once
// Reading a store file of the agent stores back: the decoded value, or nothing when the file is
// missing, unreadable or does not decode (the store then starts from its defaults; the next write
// sets an undecodable file aside first). Runs on the reading store's queue.
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "kit/json/Json.h"

namespace zelto {

template <class T> std::optional<T> readStoreFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    try {
        return fromJson<T>(content.str());
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

} // namespace zelto
