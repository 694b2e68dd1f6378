#include "host/base/OpenBeneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace zelto {

namespace {

// Learnt on the first call: a kernel without openat2 answers ENOSYS every time.
std::atomic<bool> openat2Missing{false};

std::vector<std::string> componentsOf(const std::string& relative) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= relative.size()) {
        std::size_t next = relative.find('/', i);
        if (next == std::string::npos)
            next = relative.size();
        std::string c = relative.substr(i, next - i);
        if (!c.empty() && c != ".")
            out.push_back(std::move(c));
        i = next + 1;
    }
    return out;
}

int withOpenat2(int dir, const std::string& relative, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string path = relative.empty() ? "." : relative;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    return static_cast<int>(fd);
}

// With O_DIRECTORY a link in the way reads as "not a folder": it is reported as the link it is,
// as openat2 does.
int asLinkError(int at, const std::string& name, int error) {
    struct stat st {};
    if (error == ENOTDIR && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        return ELOOP;
    return error;
}

// The same rules by hand: every folder on the way opened without following a link, then the last
// component with the caller's flags and O_NOFOLLOW. ".." cannot occur (refused before).
int byWalking(int dir, const std::vector<std::string>& parts, int flags) {
    if (parts.empty())
        return ::openat(dir, ".", flags | O_CLOEXEC);
    OwnedFd current;
    int at = dir;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next =
            ::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            errno = asLinkError(at, parts[i], errno);
            return -1;
        }
        current = OwnedFd(next);
        at = current.get();
    }
    const int fd = ::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        errno = asLinkError(at, parts.back(), errno);
    return fd;
}

} // namespace

BeneathResult openBeneath(const std::string& folder, const std::string& relative, int flags,
                          BeneathMethod method) {
    BeneathResult result;
    const auto parts = componentsOf(relative);
    for (const auto& p : parts)
        if (p == "..") {
            result.error = EXDEV;
            return result;
        }
    // The folder itself must be a real one, not a link to one.
    OwnedFd root(::open(folder.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!root || ::fstat(root.get(), &st) != 0) {
        result.error = errno;
        return result;
    }
    if (!S_ISDIR(st.st_mode)) {
        result.error = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
        return result;
    }
    int fd = -1;
    bool walk = method == BeneathMethod::walk ||
                (method == BeneathMethod::automatic && openat2Missing.load());
    if (!walk) {
        std::string joined;
        for (const auto& p : parts)
            joined += (joined.empty() ? "" : "/") + p;
        fd = withOpenat2(root.get(), joined, flags);
        if (fd < 0 && errno == ENOSYS && method == BeneathMethod::automatic) {
            openat2Missing = true;
            walk = true;
        }
    }
    if (walk)
        fd = byWalking(root.get(), parts, flags);
    if (fd < 0)
        result.error = errno;
    else
        result.fd = OwnedFd(fd);
    return result;
}

} // namespace zelto
