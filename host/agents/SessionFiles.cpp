/*
 * Lists one folder's entries and reads size-bounded slices of single files. listFolder opens the
 * folder as a descriptor and stats every entry relative to it, following a symbolic link only to
 * learn its target's kind and date. readHead and readTail both go through openRegularFile, which
 * refuses anything but a regular file and reports its size, and then through readAt, which reads
 * in fixed chunks with pread. No state is kept between calls.
 */
#include "host/agents/SessionFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/agents/DiscoveredAgentSession.h"
#include "host/base/OwnedFd.h"

namespace zelto::sessionfiles {

namespace {

// Whole seconds plus nanoseconds as a fraction, e.g. tv_sec 10 and tv_nsec 500000000 give 10.5.
Date dateOf(const struct stat& st) {
    return Date{static_cast<double>(st.st_mtim.tv_sec) +
                static_cast<double>(st.st_mtim.tv_nsec) / 1e9};
}

// Opened without blocking (a FIFO would otherwise wait for a writer), then refused unless it is a
// regular file.
int openRegularFile(const std::string& path, off_t& size) {
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0)
        return -1;
    struct stat st {};
    // fstat on the open descriptor rather than a second stat of the path, so the file checked is
    // the one that will be read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    size = st.st_size;
    // release hands the descriptor to the caller; on the failing paths above it stays with fd.
    return fd.release();
}

// Reads up to `length` bytes at `offset`, appending to `out`; false on a read error.
bool readAt(int fd, off_t offset, std::size_t length, std::string& out, bool stopAtLineFeed) {
    constexpr std::size_t kChunk = 16384;
    while (length > 0) {
        const std::size_t want = std::min(length, kChunk);
        const std::size_t old = out.size();
        // The string is grown before pread so the bytes land in it directly; a short read is
        // trimmed just after.
        out.resize(old + want);
        const ssize_t got = ::pread(fd, out.data() + old, want, offset);
        if (got < 0) {
            // The grown space is dropped on any error; EINTR retries the same chunk at the same
            // offset.
            out.resize(old);
            if (errno == EINTR)
                continue;
            return false;
        }
        out.resize(old + static_cast<std::size_t>(got));
        // End of file stops the loop even with length left, so a file smaller than the bound
        // yields all of it.
        if (got == 0)
            break;
        if (stopAtLineFeed) {
            // Only the bytes just read are searched; earlier chunks held no line feed or the loop
            // would have ended.
            const auto feed = out.find('\n', old);
            if (feed != std::string::npos) {
                out.resize(feed + 1);
                break;
            }
        }
        offset += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace

std::optional<std::vector<FolderEntry>> listFolder(const std::string& folder, bool includeHidden) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // On success the DIR owns fd and closedir closes it, yet fd stays usable for fstatat; only on
    // failure is it closed by hand.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<FolderEntry> entries;
    while (const dirent* d = ::readdir(dir)) {
        const std::string_view name = d->d_name;
        if (name == "." || name == "..")
            continue;
        if (!includeHidden && name.starts_with('.'))
            continue;
        FolderEntry entry{std::string(name), false, false, kDistantPast};
        struct stat st {};
        // The link itself is inspected first; a link whose target cannot be stat'ed is reset to
        // zeros, so it counts as no folder and keeps kDistantPast.
        if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            entry.isSymbolicLink = true;
            if (::fstatat(fd, d->d_name, &st, 0) != 0)
                st = {};
            else
                entry.modified = dateOf(st);
        } else if (st.st_mode != 0) {
            entry.modified = dateOf(st);
        }
        entry.isFolder = S_ISDIR(st.st_mode);
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    // std::string comparison orders bytewise, so "B" sorts before "a".
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
    return entries;
}

std::optional<std::string> readHead(const std::string& path, std::size_t maxBytes,
                                    bool stopAtLineFeed) {
    off_t size = 0;
    OwnedFd fd(openRegularFile(path, size));
    if (fd.get() < 0)
        return std::nullopt;
    std::string out;
    if (!readAt(fd.get(), 0, maxBytes, out, stopAtLineFeed))
        return std::nullopt;
    return out;
}

std::optional<std::string> readTail(const std::string& path, std::size_t maxBytes) {
    off_t size = 0;
    OwnedFd fd(openRegularFile(path, size));
    if (fd.get() < 0)
        return std::nullopt;
    const auto bound = static_cast<off_t>(maxBytes);
    // E.g. size 1000 and maxBytes 300 give start 700 and 300 bytes; size 200 gives start 0 and the
    // read stops at end of file with 200.
    const off_t start = size > bound ? size - bound : 0;
    std::string out;
    if (!readAt(fd.get(), start, maxBytes, out, false))
        return std::nullopt;
    return out;
}

} // namespace zelto::sessionfiles
