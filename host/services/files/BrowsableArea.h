#pragma once
// The folders a client may browse and fetch from: the user's home folder, the removable media
// mounted for the user (/media/<user>, /run/media/<user>) and the user's own temporary folder
// ($TMPDIR, only when it belongs to the user and nobody else may write in it: a shared /tmp would
// show every user's files). A requested path is resolved once (symbolic links followed, "." and
// ".." applied to the real folders); that resolved path is judged, and then opened below its root
// with no link allowed on the way (OpenBeneath), so a folder swapped for a link after the check
// makes the open fail instead of leading the client outside.
//
// Threads: plain values and pure functions over the file system, without a lock; any thread.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "host/base/OpenBeneath.h"

namespace zelto {

// The absolute form of `path` with every symbolic link resolved and no ".", ".." or empty
// component. A relative path is taken from the current folder. Parts that do not exist are kept
// as written (tidied); nothing when links nest too deeply.
std::optional<std::string> resolvePath(const std::string& path);

// The absolute form of `path` with no ".", ".." or empty component, worked out on the text alone:
// no link is resolved, so a path through a link inside the area keeps its own name.
std::string standardizePath(const std::string& path);

// `tmpdir` (the value of $TMPDIR) when it names an existing folder owned by `uid` in which no
// other user may write; nothing otherwise.
std::optional<std::string> privateTemporaryFolder(const char* tmpdir, uid_t uid);

struct BrowsableArea {
    std::string home;               // for tilde expansion
    std::vector<std::string> roots; // resolved, in order

    // The current user's area, worked out once per process.
    static const BrowsableArea& forCurrentUser();
    // An area of these folders (resolved here); `home` is also the first root.
    static BrowsableArea of(const std::string& home, const std::vector<std::string>& others);

    // Where a path lies in the area: its resolved form, the root it lies in and the rest below
    // that root ("" for the root itself).
    struct Place {
        std::string resolved;
        std::string root;
        std::string relative;
    };
    // The place of `path` when its resolved form is one of the roots or lies below one.
    std::optional<Place> locate(const std::string& path) const;
    // The resolved path when it is one of the roots or lies below one; nothing otherwise.
    std::optional<std::string> confine(const std::string& path) const;
    // Opens exactly the place that was judged (see OpenBeneath); ELOOP or EXDEV when a link has
    // appeared on the way since.
    static BeneathResult open(const Place& place, int flags);
};

} // namespace zelto
