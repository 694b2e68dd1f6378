#pragma once
// Reading a file whole, or its first bytes, through one descriptor closed on every path. For the
// small files the host reads in one go (stores, desktop entries, /proc, /etc). Stateless; any
// thread; the call blocks on the file (a FIFO holds it until a writer comes).
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace zelto {

inline constexpr std::size_t kWholeFile = std::numeric_limits<std::size_t>::max();

// The content of `file`, cut after `maxBytes`. Throws std::system_error carrying the errno when
// the file cannot be opened or read, so a caller can tell a missing file (ENOENT) from others.
std::string readFileText(const std::filesystem::path& file, std::size_t maxBytes = kWholeFile);

// The same, or nothing when the file cannot be opened or read.
std::optional<std::string> readFileTextIfReadable(const std::filesystem::path& file,
                                                  std::size_t maxBytes = kWholeFile);

} // namespace zelto
