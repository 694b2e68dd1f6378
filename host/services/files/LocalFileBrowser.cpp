#include "host/services/files/LocalFileBrowser.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/services/files/DownloadNames.h"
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

// Folders first; then names case-insensitively in the user's locale (accents still count).
void sortEntries(std::vector<RemoteFileEntry>& entries) {
    // The C locale's collation is plain code-point order, upper case before lower; such a user
    // gets the language-neutral order instead, which ignores case as asked.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::strcmp(locale.getVariant(), "POSIX") == 0)
        locale = icu::Locale::getRoot();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    if (U_SUCCESS(status) && collator)
        collator->setStrength(icu::Collator::SECONDARY);
    else
        collator.reset();
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const RemoteFileEntry& a, const RemoteFileEntry& b) {
                         if (a.isDirectory != b.isDirectory)
                             return a.isDirectory;
                         if (!collator)
                             return a.name < b.name;
                         UErrorCode cmp = U_ZERO_ERROR;
                         return collator->compareUTF8(a.name, b.name, cmp) == UCOL_LESS;
                     });
}

// A link appeared on the way between the check and the open.
bool linkInTheWay(int error) {
    return error == ELOOP || error == EXDEV;
}

// Reads up to kMaxEntries entries of the open folder `fd` (taken over), naming them below
// `folder`, or returns the system's error number.
int readFolder(OwnedFd fd, const std::string& folder, std::vector<RemoteFileEntry>& out) {
    DIR* dir = ::fdopendir(fd.get());
    if (!dir)
        return errno;
    fd.release(); // the folder stream owns it now
    while (out.size() < LocalFileBrowser::kMaxEntries) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e)
            break;
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile, or not ours to look at: left out
        RemoteFileEntry entry;
        entry.name = name;
        entry.path = childPath(folder, name);
        entry.isDirectory = S_ISDIR(st.st_mode);
        entry.byteCount = entry.isDirectory ? 0 : static_cast<std::uint64_t>(st.st_size);
        entry.modified = Date{static_cast<double>(st.st_mtim.tv_sec) +
                              static_cast<double>(st.st_mtim.tv_nsec) / 1e9};
        if (!entry.isDirectory) {
            auto extension = splitExtension(name).extension;
            if (!extension.empty())
                entry.kind = std::move(extension);
        }
        out.push_back(std::move(entry));
    }
    ::closedir(dir);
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
    sortEntries(entries);
    out.entries = std::move(entries);
    return out;
}

void LocalFileBrowser::requestDirectory(const std::string& path,
                                        std::weak_ptr<StreamOutputSink> sink) {
    queue_.async([this, path, sink = std::move(sink)] {
        auto answer = listing(path, area_);
        if (auto client = sink.lock())
            client->send(ControlMessage::DirectoryListing{std::move(answer)});
    });
}

void LocalFileBrowser::requestFile(const std::string& path, std::weak_ptr<StreamOutputSink> sink) {
    queue_.async([this, path, sink = std::move(sink)] {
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
    });
}

} // namespace zelto
