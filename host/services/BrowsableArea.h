#pragma once
// The folders a client may browse and fetch from: the user's home folder, the removable media
// mounted for the user (/media/<user>, /run/media/<user>) and the temporary folder. A requested
// path is resolved once (symbolic links followed, "." and ".." applied to the real folders) and
// that one resolved path is both judged and used, so a link or a ".." step cannot lead the client
// outside after the check.
//
// Plain values and pure functions over the file system; any thread.
#include <optional>
#include <string>
#include <vector>

namespace zelto {

// "" -> home; "~" and "~/..." -> home; "~name" and "~name/..." -> that user's home folder when the
// user exists; anything else (a relative path too) unchanged.
std::string expandTilde(const std::string& path, const std::string& home);

// The absolute form of `path` with every symbolic link resolved and no ".", ".." or empty
// component. A relative path is taken from the current folder. Parts that do not exist are kept
// as written (tidied); nothing when links nest too deeply.
std::optional<std::string> resolvePath(const std::string& path);

struct BrowsableArea {
    std::string home;               // for tilde expansion
    std::vector<std::string> roots; // resolved, in order

    // The current user's area, worked out once per process.
    static const BrowsableArea& forCurrentUser();
    // An area of these folders (resolved here); `home` is also the first root.
    static BrowsableArea of(const std::string& home, const std::vector<std::string>& others);

    // The resolved path when it is one of the roots or lies below one; nothing otherwise.
    std::optional<std::string> confine(const std::string& path) const;
};

} // namespace zelto
