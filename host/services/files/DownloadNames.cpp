#include "host/services/files/DownloadNames.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "host/base/FileText.h"
#include "host/base/HostSupportPaths.h"
#include "kit/base/Uuid.h"

namespace zelto {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kLastNumber = 99999;

std::string withExtension(std::string name, const std::string& extension) {
    if (!extension.empty())
        name += "." + extension;
    return name;
}

// Names that denote the folder itself or its parent can never be created as files.
bool namesFolderItself(const std::string& name) {
    return name.empty() || name == "." || name == "..";
}

constexpr std::string_view kTemporaryPrefix = ".zelto-upload-";
constexpr std::string_view kTemporarySuffix = ".part";

// A new name for the file open as `fd`, made from the descriptor: the name at which the file was
// created may by now be anything another program put there. False with errno set when the link
// cannot be made.
bool linkDescriptor(int fd, const fs::path& to) {
    // Through /proc: any user may link an open file this way, a file without a name included.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno != ENOENT)
        return false;
    // No /proc mounted here (or a missing folder, which the descriptor's own link says again).
    return ::linkat(fd, "", AT_FDCWD, to.c_str(), AT_EMPTY_PATH) == 0;
}

// Whether `path` names, without following a link, the very file open as `fd`.
bool namesOpenFile(const fs::path& path, int fd) {
    struct stat open {};
    struct stat named {};
    return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           S_ISREG(named.st_mode) && open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// Gives the file exactly this name unless something already has it; false when the name is
// taken.
bool tryName(const fs::path& folder, const CreatedFile& file, const std::string& name,
             fs::path& out) {
    if (namesFolderItself(name))
        return false;
    const fs::path path = folder / name;
    if (linkDescriptor(file.fd, path)) {
        out = path;
        return true;
    }
    if (errno == EEXIST)
        return false;
    if ((errno == EPERM || errno == EOPNOTSUPP) && !file.path.empty()) {
        // A file system without hard links (FAT): the temporary name is renamed without
        // replacing anything, and only while it still names the file this host wrote.
        if (!namesOpenFile(file.path, file.fd))
            throw std::system_error(ENOENT, std::generic_category(), file.path.string());
        if (::renameat2(AT_FDCWD, file.path.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) ==
            0) {
            out = path;
            return true;
        }
        if (errno == EEXIST)
            return false;
    }
    throw std::system_error(errno, std::generic_category(), path.string());
}

// The length of the control or bidirectional-control character at the start of `s`; 0 when
// there is none.
std::size_t controlLength(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (b(0) < 0x20 || b(0) == 0x7F)
        return 1;
    // C1: U+0080-U+009F.
    if (s.size() >= 2 && b(0) == 0xC2 && b(1) >= 0x80 && b(1) <= 0x9F)
        return 2;
    // U+202A-U+202E (embeddings, overrides, pop) and U+2066-U+2069 (isolates).
    if (s.size() >= 3 && b(0) == 0xE2 &&
        ((b(1) == 0x80 && b(2) >= 0xAA && b(2) <= 0xAE) ||
         (b(1) == 0x81 && b(2) >= 0xA6 && b(2) <= 0xA9)))
        return 3;
    return 0;
}

} // namespace

NameParts splitExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return NameParts{std::string(name), ""};
    return NameParts{std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string safeFileName(std::string_view offered) {
    std::string name;
    name.reserve(offered.size());
    while (!offered.empty()) {
        std::size_t n = offered.front() == '/' ? 1 : controlLength(offered);
        if (n > 0) {
            name += '_';
        } else {
            n = 1;
            name += offered.front();
        }
        offered.remove_prefix(n);
    }
    return name;
}

std::string numberedName(const NameParts& parts, unsigned n) {
    return withExtension(parts.base + " " + std::to_string(n), parts.extension);
}

fs::path downloadFolderFrom(const fs::path& home, const std::optional<std::string>& userDirs) {
    fs::path fallback = home / "Downloads";
    if (!userDirs)
        return fallback;
    std::istringstream lines(*userDirs);
    std::string line;
    std::optional<fs::path> found;
    while (std::getline(lines, line)) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
        if (line.compare(start, key.size(), key) != 0)
            continue;
        std::string value = line.substr(start + key.size());
        while (!value.empty() &&
               (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
            value.pop_back();
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        constexpr std::string_view homeVar = "$HOME";
        if (value.compare(0, homeVar.size(), homeVar) == 0 &&
            (value.size() == homeVar.size() || value[homeVar.size()] == '/')) {
            std::string rest = value.substr(homeVar.size());
            found = rest.empty() || rest == "/" ? home : home / rest.substr(1);
        } else if (!value.empty() && value.front() == '/') {
            found = fs::path(value);
        }
    }
    return found.value_or(fallback);
}

fs::path userDownloadFolder() {
    const fs::path home = HostSupportPaths::homeFolder();
    fs::path config = home / ".config";
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        config = xdg;
    return downloadFolderFrom(home, readFileTextIfReadable(config / "user-dirs.dirs"));
}

CreatedFile createUploadFile(const fs::path& folder, UploadFileForm form) {
    if (form == UploadFileForm::unnamedWhereOffered) {
        // Read as well: chunks that came out of order are read back once to be hashed. The mode
        // is that of any file the user's programs make; the umask applies as usual.
        const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0)
            return CreatedFile{fd, {}};
        // The file system (or kernel) offers no unnamed files: a temporary name instead.
        if (errno != EOPNOTSUPP && errno != EISDIR)
            throw std::system_error(errno, std::generic_category(), folder.string());
    }
    for (;;) {
        const fs::path path = folder / (std::string(kTemporaryPrefix) + Uuid::random().string() +
                                        std::string(kTemporarySuffix));
        const int fd =
            ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0)
            return CreatedFile{fd, path};
        if (errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), path.string());
    }
}

bool isUploadTemporaryName(std::string_view name) {
    constexpr std::size_t kUuidLength = 36;
    if (name.size() != kTemporaryPrefix.size() + kUuidLength + kTemporarySuffix.size() ||
        name.substr(0, kTemporaryPrefix.size()) != kTemporaryPrefix ||
        name.substr(name.size() - kTemporarySuffix.size()) != kTemporarySuffix)
        return false;
    const std::string_view middle = name.substr(kTemporaryPrefix.size(), kUuidLength);
    const auto uuid = Uuid::parse(middle);
    return uuid && uuid->string() == middle;
}

fs::path claimFreeName(const fs::path& folder, const CreatedFile& file,
                       std::string_view offeredName) {
    std::string name = safeFileName(offeredName);
    // A received file must never be taken for a leftover at the next start.
    if (isUploadTemporaryName(name))
        name.front() = '_';
    const auto claim = [&]() -> fs::path {
        fs::path claimed;
        if (tryName(folder, file, name, claimed))
            return claimed;
        const NameParts parts = splitExtension(name);
        for (unsigned n = 2; n <= kLastNumber; ++n)
            if (tryName(folder, file, numberedName(parts, n), claimed))
                return claimed;
        const std::string last =
            withExtension(parts.base + "-" + Uuid::random().string(), parts.extension);
        if (tryName(folder, file, last, claimed))
            return claimed;
        throw std::system_error(EEXIST, std::generic_category(), (folder / last).string());
    };
    fs::path claimed = claim();
    // The temporary name goes, unless something else has taken its place meanwhile (renamed
    // there by another program): that is not the host's to remove.
    if (!file.path.empty() && namesOpenFile(file.path, file.fd))
        ::unlink(file.path.c_str());
    return claimed;
}

void discardUploadFile(CreatedFile& file) {
    if (file.fd >= 0 && !file.path.empty() && namesOpenFile(file.path, file.fd))
        ::unlink(file.path.c_str());
    if (file.fd >= 0)
        ::close(file.fd);
    file.fd = -1;
}

std::vector<fs::path> removeLeftoverUploads(const fs::path& folder) {
    std::vector<fs::path> removed;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const fs::path& path = it->path();
        struct stat st {};
        if (!isUploadTemporaryName(path.filename().string()) || ::lstat(path.c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        if (::unlink(path.c_str()) == 0)
            removed.push_back(path);
    }
    return removed;
}

} // namespace zelto
