#pragma once
// The file-system reads of the session scanners: one folder's entries with their kinds and
// modification dates, and bounded reads of a file's head or tail. Only regular files are read
// (a named pipe that happens to carry a session file's name cannot stall a scan), and never more
// than the caller's bound, however large the file has grown.
//
// Threads: plain functions, run on the caller's queue (the agent registry's).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kit/base/Date.h"

namespace zelto::sessionfiles {

struct FolderEntry {
    std::string name;
    // A folder, or a symbolic link to one.
    bool isFolder = false;
    bool isSymbolicLink = false;
    // The content modification date (of the link's target), kDistantPast when it cannot be read.
    Date modified;
};

// The entries of a folder sorted by name (bytewise), without "." and ".."; hidden entries (names
// starting with ".") only when asked. Nothing when the folder cannot be opened.
std::optional<std::vector<FolderEntry>> listFolder(const std::string& folder, bool includeHidden);

// At most `maxBytes` from the start of the file; with `stopAtLineFeed` the read stops at the first
// line feed (which is kept). Nothing when the file cannot be opened or read or is not a regular
// file.
std::optional<std::string> readHead(const std::string& path, std::size_t maxBytes,
                                    bool stopAtLineFeed);

// The last `maxBytes` of the file (all of a smaller one). Nothing when the file cannot be opened
// or read or is not a regular file.
std::optional<std::string> readTail(const std::string& path, std::size_t maxBytes);

} // namespace zelto::sessionfiles
