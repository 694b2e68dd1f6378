/*
 * Implements where the data folder lies, its creation, and the write path of the host's JSON
 * stores. A write goes through replaceFile (temporary file, fsync, close, rename, chmod, folder
 * sync), wrapped by saveStore, which reports each outcome to StoreHealth. setAsideIfUndecodable
 * renames a file that no longer decodes, and setAsideAtStart also logs and records that loss. The
 * temporary name replaceFile makes is the pattern removeLeftoverTemporaries looks for, so the two
 * must change together.
 */
#include "host/base/HostSupportPaths.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host/base/Clock.h"
#include "host/base/PasswordDatabase.h"
#include "host/base/StoreHealth.h"
#include "host/base/WriteAll.h"

namespace zelto {

namespace {

constexpr const char* kFolderName = "ZeltoHost";

[[noreturn]] void fail(int code, const std::string& what) {
    throw std::system_error(code, std::generic_category(), what);
}

// Makes the rename itself durable; a failure here loses nothing already written, so it is not
// reported.
void syncFolder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

HostSupportPaths::Path HostSupportPaths::homeFolder() {
    // An unset or empty HOME falls back to the password database entry for the real user id, then
    // to the root folder.
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (auto entry = passwdEntryOfUid(getuid()); entry && !entry->home.empty())
        return entry->home;
    return "/";
}

HostSupportPaths::Path HostSupportPaths::directory(const std::optional<Path>& override) {
    if (override)
        return *override;
    // A relative XDG_DATA_HOME is invalid and ignored, as the base-directory rules say.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        return Path(xdg) / kFolderName;
    return homeFolder() / ".local" / "share" / kFolderName;
}

void HostSupportPaths::ensure(const Path& folder) {
    std::vector<Path> missing;
    std::error_code ec;
    // Walks up collecting each path not yet there, stopping at the first that exists, at an error
    // testing one, or at the root, whose parent is itself; for /a/b/c with only /a present,
    // missing holds /a/b/c then /a/b.
    for (Path p = folder; !p.empty(); p = p.parent_path()) {
        if (std::filesystem::exists(p, ec) || ec)
            break;
        missing.push_back(p);
        if (p == p.parent_path())
            break;
    }
    // Made outermost first, since mkdir makes one level; a folder made meanwhile (EEXIST) is
    // passed over, and any other failure ends the work silently.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return;
        }
        // Exactly 0700, whatever the umask.
        ::chmod(it->c_str(), 0700);
    }
}

std::optional<HostSupportPaths::Path>
HostSupportPaths::setAsideIfUndecodable(const Path& file,
                                        const std::function<bool(std::string_view)>& decodes) {
    std::error_code ec;
    // Only a file can hold store content; anything else is left for the write to fail on.
    if (!std::filesystem::is_regular_file(file, ec))
        return std::nullopt;
    // A file this user may never read is as lost as a corrupt one. Any other failure to read it
    // (no descriptor or memory to spare, an interrupted read) says nothing about its content:
    // such a file stays where it is, or a valid store would be taken for a corrupt one.
    std::string content;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // When open is refused for lack of permission, content stays empty and decodes is never
        // asked: the file goes straight to being set aside.
        if (errno != EACCES && errno != EPERM)
            return std::nullopt;
    } else {
        char buffer[16384];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) != 0) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                ::close(fd);
                return std::nullopt;
            }
            content.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        if (decodes(content))
            return std::nullopt;
    }
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       Clock::system()->wallNow().time_since_epoch())
                       .count();
    Path aside = file;
    // The suffix is whole seconds since the epoch from the system clock, appended after the full
    // file name and its extension.
    aside += ".corrupt-" + std::to_string(seconds);
    // When the rename fails nothing is returned and the file stays where it was.
    if (::rename(file.c_str(), aside.c_str()) != 0)
        return std::nullopt;
    return aside;
}

std::optional<HostSupportPaths::Path> HostSupportPaths::setAsideAtStart(
    const Path& file, const std::function<bool(std::string_view)>& decodes, const Logger& log,
    std::string_view consequence, std::string_view what) {
    auto aside = setAsideIfUndecodable(file, decodes);
    if (!aside)
        return std::nullopt;
    std::string notice(consequence);
    // For consequence X and what Y the notice reads "X: Y could not be read; it was kept as
    // <path>".
    notice.append(": ").append(what).append(" could not be read; it was kept as ");
    notice += aside->string();
    log.alert("%s", notice.c_str());
    StoreHealth::process().setAside(notice);
    return aside;
}

void HostSupportPaths::replaceFile(const Path& file, std::string_view content) {
    Path folder = file.parent_path();
    if (folder.empty())
        folder = ".";
    std::string name = ".";
    // For settings.json the temporary is .settings.json.XXXXXX in the same folder, so the rename
    // stays on one file system; mkostemp fills in the six X and creates the file 0600.
    name.append(file.filename().string()).append(".XXXXXX");
    std::string temp = (folder / name).string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        fail(errno, "cannot create a temporary file in " + folder.string());
    try {
        if (!writeAll(fd, content))
            fail(errno, "cannot write " + temp);
        if (::fsync(fd) != 0)
            fail(errno, "cannot sync " + temp);
        int rc = ::close(fd);
        // Marked closed before the result is checked, so the catch below never closes it a second
        // time.
        fd = -1;
        if (rc != 0)
            fail(errno, "cannot write " + temp);
        if (::rename(temp.c_str(), file.c_str()) != 0)
            fail(errno, "cannot replace " + file.string());
    } catch (...) {
        // On any failure the temporary is closed if still open and removed, the target is left as
        // it was, and the error goes on to the caller.
        if (fd >= 0)
            ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    // Set after the rename, so a file an earlier writer left with other modes ends 0600.
    if (::chmod(file.c_str(), 0600) != 0)
        fail(errno, "cannot set the permissions of " + file.string());
    syncFolder(folder);
}

void HostSupportPaths::requireWritable(const Path& folder) {
    std::string probe = (folder / ".write-check.XXXXXX").string();
    const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd < 0)
        throw FolderError("cannot write in the data folder " + folder.string() + ": " +
                          std::strerror(errno));
    ::close(fd);
    ::unlink(probe.c_str());
}

std::vector<HostSupportPaths::Path>
HostSupportPaths::removeLeftoverTemporaries(const Path& folder) {
    // The writer's own pattern: ".", the store's name, ".", six characters from mkostemp.
    auto isLeftover = [](const std::string& name) {
        constexpr std::string_view middle = ".json.";
        constexpr std::size_t kRandom = 6;
        // The shortest match is 14 characters: the dot, a one-character store name, .json. and six
        // random characters.
        if (name.size() < 1 + middle.size() + kRandom + 1 || name[0] != '.')
            return false;
        // For .settings.json.a1B2c3 (21 characters) this is 21 - 6 - 6 = 9, where .json. begins.
        const std::size_t at = name.size() - kRandom - middle.size();
        if (name.compare(at, middle.size(), middle) != 0)
            return false;
        for (std::size_t i = name.size() - kRandom; i < name.size(); ++i)
            if (!std::isalnum(static_cast<unsigned char>(name[i])))
                return false;
        return true;
    };
    std::vector<Path> removed;
    std::error_code ec;
    // Iteration ends at the first error opening or advancing, returning what was removed so far.
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const Path& path = it->path();
        // Only regular files whose name matches are removed; a failed unlink leaves the path out
        // of the result.
        if (!isLeftover(path.filename().string()) || !it->is_regular_file(ec) || ec)
            continue;
        if (::unlink(path.c_str()) == 0)
            removed.push_back(path);
    }
    return removed;
}

std::optional<std::system_error> HostSupportPaths::saveStore(const Path& file,
                                                             std::string_view content) {
    try {
        replaceFile(file, content);
    } catch (const std::system_error& e) {
        // Both outcomes are reported under the file's full path; the caught error is returned for
        // the caller to log.
        StoreHealth::process().failed(file.string(), e.code().message());
        return e;
    }
    StoreHealth::process().saved(file.string());
    return std::nullopt;
}

namespace hostsupportdetail {

void logWriteFailure(const std::filesystem::path& file, const char* description) {
    Log::agent.alert("host store write failed (%s): %s", file.filename().c_str(), description);
}

void logSetAside(const std::filesystem::path& file, const std::filesystem::path& to) {
    Log::agent.info("host store file %s could not be read; kept as %s", file.filename().c_str(),
                    to.filename().c_str());
}

} // namespace hostsupportdetail

} // namespace zelto
