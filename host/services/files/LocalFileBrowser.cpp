#include "host/services/files/LocalFileBrowser.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/base/Log.h"
#include "host/base/PasswordDatabase.h"
#include "host/services/files/DownloadNames.h"
#include "host/services/files/FirstEntries.h"
#include "kit/protocol/ControlMessage.h"

namespace zelto {

namespace {

std::optional<std::string> parentOf(const std::string& path) {
    if (path == "/")
        return std::nullopt;
    const auto slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string childPath(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// A link appeared on the way between the check and the open.
bool linkInTheWay(int error) {
    return error == ELOOP || error == EXDEV;
}

// Reads the open folder `fd` (taken over), naming its entries below `folder`: the first
// kMaxEntries in the listing's order, the rest only counted (and logged); or the system's error
// number.
int readFolder(OwnedFd fd, const std::string& folder, std::vector<RemoteFileEntry>& out) {
    DIR* dir = ::fdopendir(fd.get());
    if (!dir)
        return errno;
    fd.release(); // the folder stream owns it now
    FirstEntries first(LocalFileBrowser::kMaxEntries);
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e)
            break;
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        // The folder tells most entries' kind: only those that would be kept are looked up.
        struct stat st {};
        bool looked = false;
        if (e->d_type == DT_UNKNOWN) {
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue; // gone meanwhile, or not ours to look at: left out
            looked = true;
        }
        bool isDirectory = looked ? S_ISDIR(st.st_mode) : e->d_type == DT_DIR;
        first.noteSeen();
        if (!first.wouldKeep(isDirectory, name))
            continue;
        if (!looked) {
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            isDirectory = S_ISDIR(st.st_mode); // its kind may have changed meanwhile
        }
        RemoteFileEntry entry;
        entry.name = name;
        entry.path = childPath(folder, name);
        entry.isDirectory = isDirectory;
        entry.byteCount = entry.isDirectory ? 0 : static_cast<std::uint64_t>(st.st_size);
        entry.modified = Date{static_cast<double>(st.st_mtim.tv_sec) +
                              static_cast<double>(st.st_mtim.tv_nsec) / 1e9};
        if (!entry.isDirectory) {
            auto extension = splitExtension(name).extension;
            if (!extension.empty())
                entry.kind = std::move(extension);
        }
        first.add(std::move(entry));
    }
    ::closedir(dir);
    out = first.take();
    if (first.seen() > out.size())
        Log::file.info("listing of %s cut to its first %zu of %zu entries",
                       Log::escape(folder).c_str(), out.size(), first.seen());
    return 0;
}

} // namespace

LocalFileBrowser::LocalFileBrowser(std::shared_ptr<FileTransfer> transfer)
    : LocalFileBrowser(std::move(transfer), BrowsableArea::forCurrentUser()) {}

LocalFileBrowser::LocalFileBrowser(std::shared_ptr<FileTransfer> transfer, BrowsableArea area)
    : transfer_(std::move(transfer)), area_(std::move(area)), queue_("zelto.browser") {}

DirectoryListing LocalFileBrowser::listing(const std::string& requested,
                                           const BrowsableArea& area) {
    DirectoryListing out;
    out.requestedPath = requested;
    const std::string expanded = expandTilde(requested, area.home);
    auto denied = [&] {
        out.path = expanded;
        out.error = "Access denied: " + expanded + " is outside the browsable area";
        return out;
    };
    const auto place = area.locate(expanded);
    if (!place)
        return denied();
    // The answer keeps the path as asked for (a link inside the area keeps its name), so the
    // client's way back up leads where it came from.
    const std::string shown = standardizePath(expanded);
    auto opened = BrowsableArea::open(*place, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (linkInTheWay(opened.error))
        return denied();
    out.path = shown;
    out.parent = parentOf(shown);
    std::vector<RemoteFileEntry> entries;
    int error = opened.error;
    if (error == 0)
        error = readFolder(std::move(opened.fd), shown, entries);
    if (error != 0) {
        out.error = "Can't read " + shown + ": " + std::strerror(error);
        return out;
    }
    out.entries = std::move(entries);
    return out;
}

void LocalFileBrowser::requestDirectory(const std::string& path,
                                        std::weak_ptr<StreamOutputSink> sink) {
    queue_.async([this, path, sink = std::move(sink)] { answerDirectory(path, sink); });
}

void LocalFileBrowser::requestFile(const std::string& path, std::weak_ptr<StreamOutputSink> sink) {
    queue_.async([this, path, sink = std::move(sink)] { answerFile(path, sink); });
}

void LocalFileBrowser::answerDirectory(const std::string& path,
                                       const std::weak_ptr<StreamOutputSink>& sink) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    auto answer = listing(path, area_);
    if (auto client = sink.lock())
        client->send(ControlMessage::DirectoryListing{std::move(answer)});
}

void LocalFileBrowser::answerFile(const std::string& path,
                                  const std::weak_ptr<StreamOutputSink>& sink) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    const std::string expanded = expandTilde(path, area_.home);
    auto refuse = [&](const char* code, const std::string& message) {
        if (auto client = sink.lock())
            client->send(ControlMessage::Error{WireError(code, message + expanded)});
    };
    const auto place = area_.locate(expanded);
    if (!place)
        return refuse("file.denied", "access denied: ");
    // Opened here, below its root, and handed over open: what is sent is what was checked.
    // Not blocking: a named pipe must not hold the queue until someone writes to it.
    auto opened = BrowsableArea::open(*place, O_RDONLY | O_NONBLOCK);
    if (linkInTheWay(opened.error))
        return refuse("file.denied", "access denied: ");
    if (opened.error == EACCES || opened.error == EPERM)
        return refuse("file.unreadable", "not readable: ");
    struct stat st {};
    if (opened.error != 0 || ::fstat(opened.fd.get(), &st) != 0 || S_ISDIR(st.st_mode))
        return refuse("file.notFound", "no such file: ");
    // Offered under the name asked for, even when that name is a link's.
    transfer_->sendOpenedFile(opened.fd.release(), expanded, sink);
}

} // namespace zelto
