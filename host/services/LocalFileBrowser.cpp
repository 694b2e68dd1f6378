/*
 * Answers a client's requests to list a folder or to fetch a file, limited to a browsable area,
 * with all work done on the browser's own queue. A requested path is tilde-expanded against the
 * area's home and then confined; a path outside the area is refused. A listing reads the folder's
 * entries without following links, sorts them with folders first, and reports the parent path or
 * an error text. A file request checks that the path exists, is not a folder and is readable
 * before it goes to the transfer.
 */
#include "host/services/LocalFileBrowser.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/services/DownloadNames.h"
#include "kit/protocol/ControlMessage.h"

namespace zelto {

namespace {

// "/" has no parent; otherwise everything before the last slash, e.g. "/home/a" gives "/home" and
// "/home" gives "/" (its slash is at index 0).
std::optional<std::string> parentOf(const std::string& path) {
    if (path == "/")
        return std::nullopt;
    const auto slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Avoids a double slash at the root: ("/", "etc") gives "/etc", ("/home", "a") gives "/home/a".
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
    // A collator that cannot be built leaves the byte-wise name order below as the fallback.
    if (U_SUCCESS(status) && collator)
        collator->setStrength(icu::Collator::SECONDARY);
    else
        collator.reset();
    // A stable sort keeps the directory's own order among names the collator counts as equal, such
    // as "A" and "a".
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

// Reads up to kMaxEntries entries of the folder, or returns the system's error number.
int readFolder(const std::string& folder, std::vector<RemoteFileEntry>& out) {
    // O_DIRECTORY makes a path that is not a folder fail here, and its error number becomes the
    // listing's error text.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno;
    DIR* dir = ::fdopendir(fd);
    // Until fdopendir succeeds the descriptor is still ours to close; after that, closedir closes
    // it.
    if (!dir) {
        int error = errno;
        ::close(fd);
        return error;
    }
    // A folder with more entries is cut off at the cap without any error.
    while (out.size() < LocalFileBrowser::kMaxEntries) {
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e)
            break;
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st {};
        // A link is described by itself, so a link to a folder is listed as a file with the link's
        // own size.
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // gone meanwhile, or not ours to look at: left out
        RemoteFileEntry entry;
        entry.name = name;
        entry.path = childPath(folder, name);
        entry.isDirectory = S_ISDIR(st.st_mode);
        // Folders always report 0 bytes.
        entry.byteCount = entry.isDirectory ? 0 : static_cast<std::uint64_t>(st.st_size);
        // Seconds with a fraction, e.g. 5 s and 500000000 ns give 5.5.
        entry.modified = Date{static_cast<double>(st.st_mtim.tv_sec) +
                              static_cast<double>(st.st_mtim.tv_nsec) / 1e9};
        if (!entry.isDirectory) {
            // The kind is set only for files that have an extension; otherwise it keeps its
            // default.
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
    // The path as given is sent back unchanged next to the resolved one.
    out.requestedPath = requested;
    const std::string expanded = expandTilde(requested, area.home);
    const auto resolved = area.confine(expanded);
    // On refusal the expanded but unresolved path is reported and the parent stays empty.
    if (!resolved) {
        out.path = expanded;
        out.error = "Access denied: " + expanded + " is outside the browsable area";
        return out;
    }
    out.path = *resolved;
    out.parent = parentOf(*resolved);
    std::vector<RemoteFileEntry> entries;
    if (int error = readFolder(*resolved, entries); error != 0) {
        out.error = "Can't read " + *resolved + ": " + std::strerror(error);
        return out;
    }
    sortEntries(entries);
    out.entries = std::move(entries);
    return out;
}

void LocalFileBrowser::requestDirectory(const std::string& path,
                                        std::weak_ptr<StreamOutputSink> sink) {
    // The listing is built even if the client has gone meanwhile; the weak sink only decides
    // whether it is sent.
    queue_.async([this, path, sink = std::move(sink)] {
        auto answer = listing(path, area_);
        if (auto client = sink.lock())
            client->send(ControlMessage::DirectoryListing{std::move(answer)});
    });
}

void LocalFileBrowser::requestFile(const std::string& path, std::weak_ptr<StreamOutputSink> sink) {
    queue_.async([this, path, sink = std::move(sink)] {
        const std::string expanded = expandTilde(path, area_.home);
        // Each refusal message ends with the expanded path, e.g. "no such file: /home/a/x".
        auto refuse = [&](const char* code, const std::string& message) {
            if (auto client = sink.lock())
                client->send(ControlMessage::Error{WireError(code, message + expanded)});
        };
        const auto resolved = area_.confine(expanded);
        if (!resolved)
            return refuse("file.denied", "access denied: ");
        struct stat st {};
        // stat follows links, unlike the listing; a folder counts as not found.
        if (::stat(resolved->c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            return refuse("file.notFound", "no such file: ");
        // AT_EACCESS checks readability with the process's effective ids.
        if (::faccessat(AT_FDCWD, resolved->c_str(), R_OK, AT_EACCESS) != 0)
            return refuse("file.unreadable", "not readable: ");
        transfer_->sendFile(*resolved, sink);
    });
}

} // namespace zelto
