#pragma once
// Opening a path below a trusted folder so that what is opened is exactly the path that was
// judged, whatever another user or process does to the folders in between meanwhile.
//
// The relative path is opened from the folder with openat2 and RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS: no step may leave the folder or pass through a
// symbolic link, so a component swapped for a link after the check makes the open fail instead of
// leading elsewhere. Where the kernel has no openat2 (ENOSYS) the same walk is done by hand, one
// component at a time with O_NOFOLLOW.
//
// Threads: stateless; any thread.
#include <string>

#include "host/base/OwnedFd.h"

namespace zelto {

struct BeneathResult {
    OwnedFd fd;    // open when `error` is 0
    int error = 0; // errno of the failed step: ELOOP or EXDEV when a link was in the way
};

enum class BeneathMethod { automatic, openat2, walk };

// Opens `relative` ("" or "." for the folder itself; no "..", no leading "/") below `folder`, an
// absolute path without symbolic links, with `flags` (O_CLOEXEC is added). `method` chooses the
// mechanism for tests; `automatic` uses openat2 and walks only where it is missing.
BeneathResult openBeneath(const std::string& folder, const std::string& relative, int flags,
                          BeneathMethod method = BeneathMethod::automatic);

} // namespace zelto
