/*
 * Places received files: each is created under an exclusive hidden temporary name, then renamed
 * with renameat2 RENAME_NOREPLACE (or a hard link plus unlink where that is unsupported) to the
 * sanitized offered name or the first free numbered variant, so an existing entry is never
 * replaced. The download folder is parsed from user-dirs.dirs, and leftover temporaries are swept
 * by name and file type.
 */
#include "host/services/DownloadNames.h"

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

// Past this number a UUID name is tried instead of counting further.
constexpr unsigned kLastNumber = 99999;

std::string withExtension(std::string name, const std::string& extension) {
    if (!extension.empty())
        name += "." + extension;
    return name;
}

// Names that denote the folder itself or its parent can never be created as files.
bool namesFolderItself(const std::string& name) {
    // An empty offer thus skips straight to numbered names: base "" gives " 2".
    return name.empty() || name == "." || name == "..";
}

constexpr std::string_view kTemporaryPrefix = ".zelto-upload-";
constexpr std::string_view kTemporarySuffix = ".part";

// Gives `from` exactly this name unless something already has it; false when the name is taken.
bool tryRename(const fs::path& folder, const fs::path& from, const std::string& name,
               fs::path& out) {
    if (namesFolderItself(name))
        return false;
    const fs::path path = folder / name;
    // renameat2 checks and renames in one step, failing with EEXIST if any entry already has that
    // name.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
        out = path;
        return true;
    }
    if (errno == EEXIST)
        return false;
    // link also fails with EEXIST on any existing entry; after it succeeds, unlinking the
    // temporary name leaves the file only under `path`.
    if (errno == EINVAL || errno == ENOSYS) {
        // A file system without the no-replace rename: a hard link is just as exclusive.
        if (::link(from.c_str(), path.c_str()) == 0) {
            ::unlink(from.c_str());
            out = path;
            return true;
        }
        if (errno == EEXIST)
            return false;
    }
    // Any other error, such as a permission failure, is thrown; `from` is then left under its
    // temporary name.
    throw std::system_error(errno, std::generic_category(), path.string());
}

// The length of the control or bidirectional-control character at the start of `s`; 0 when
// there is none.
std::size_t controlLength(std::string_view s) {
    // Reading bytes as unsigned keeps the comparisons above 0x7F right where char is signed.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // Callers pass a non-empty view, so s[0] exists; "\n" (0x0A) gives 1.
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
    // Other bytes, including those starting any other UTF-8 sequence, count as ordinary.
    return 0;
}

} // namespace

NameParts splitExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    // A leading dot marks a hidden name and a trailing dot leaves no extension: "notes." gives
    // base "notes." and no extension.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return NameParts{std::string(name), ""};
    return NameParts{std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string safeFileName(std::string_view offered) {
    std::string name;
    name.reserve(offered.size());
    while (!offered.empty()) {
        // A whole control sequence becomes one "_": "a\xE2\x80\xAEb" (U+202E) gives "a_b".
        std::size_t n = offered.front() == '/' ? 1 : controlLength(offered);
        if (n > 0) {
            name += '_';
        } else {
            // Ordinary bytes are copied one at a time, which keeps multi-byte UTF-8 intact.
            n = 1;
            name += offered.front();
        }
        offered.remove_prefix(n);
    }
    return name;
}

std::string numberedName(const NameParts& parts, unsigned n) {
    // {"report", "pdf"} with n = 3 gives "report 3.pdf".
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
        // Leading spaces and tabs are skipped; blank and comment lines are ignored.
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
        if (line.compare(start, key.size(), key) != 0)
            continue;
        // found is overwritten for each matching line, so the last valid one wins.
        std::string value = line.substr(start + key.size());
        while (!value.empty() &&
               (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
            value.pop_back();
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        constexpr std::string_view homeVar = "$HOME";
        // "$HOME" must end the value or be followed by "/": "$HOMEX" is not expanded and, not
        // being absolute, is ignored.
        if (value.compare(0, homeVar.size(), homeVar) == 0 &&
            (value.size() == homeVar.size() || value[homeVar.size()] == '/')) {
            std::string rest = value.substr(homeVar.size());
            // The leading "/" is dropped because appending an absolute path would replace home:
            // "$HOME/Downloads" gives home / "Downloads".
            found = rest.empty() || rest == "/" ? home : home / rest.substr(1);
        } else if (!value.empty() && value.front() == '/') {
            // Relative values are ignored, keeping an earlier match or the fallback.
            found = fs::path(value);
        }
    }
    return found.value_or(fallback);
}

fs::path userDownloadFolder() {
    const fs::path home = HostSupportPaths::homeFolder();
    fs::path config = home / ".config";
    // Only an absolute XDG_CONFIG_HOME is used; a relative or empty one keeps ~/.config.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
        config = xdg;
    return downloadFolderFrom(home, readFileTextIfReadable(config / "user-dirs.dirs"));
}

CreatedFile createUploadFile(const fs::path& folder) {
    for (;;) {
        // A fresh UUID each pass; the loop repeats only when that name already exists.
        const fs::path path = folder / (std::string(kTemporaryPrefix) + Uuid::random().string() +
                                        std::string(kTemporarySuffix));
        // Read as well: chunks that came out of order are read back once to be hashed.
        const int fd =
            ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0)
            return CreatedFile{fd, path};
        if (errno != EEXIST)
            throw std::system_error(errno, std::generic_category(), path.string());
    }
}

bool isUploadTemporaryName(std::string_view name) {
    // The strict ">" requires at least one character between prefix and suffix.
    return name.size() > kTemporaryPrefix.size() + kTemporarySuffix.size() &&
           name.substr(0, kTemporaryPrefix.size()) == kTemporaryPrefix &&
           name.substr(name.size() - kTemporarySuffix.size()) == kTemporarySuffix;
}

fs::path claimFreeName(const fs::path& folder, const fs::path& file, std::string_view offeredName) {
    std::string name = safeFileName(offeredName);
    // A received file must never be taken for a leftover at the next start.
    if (isUploadTemporaryName(name))
        name.front() = '_';
    fs::path claimed;
    if (tryRename(folder, file, name, claimed))
        return claimed;
    const NameParts parts = splitExtension(name);
    // Numbering starts at 2, the offered name itself standing as the first.
    for (unsigned n = 2; n <= kLastNumber; ++n)
        if (tryRename(folder, file, numberedName(parts, n), claimed))
            return claimed;
    const std::string last =
        withExtension(parts.base + "-" + Uuid::random().string(), parts.extension);
    if (tryRename(folder, file, last, claimed))
        return claimed;
    throw std::system_error(EEXIST, std::generic_category(), (folder / last).string());
}

std::vector<fs::path> removeLeftoverUploads(const fs::path& folder) {
    std::vector<fs::path> removed;
    std::error_code ec;
    // An error opening or advancing the listing ends the loop quietly, returning what was removed
    // so far.
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const fs::path& path = it->path();
        struct stat st {};
        // lstat does not follow links, so a symbolic link under a temporary name is skipped along
        // with every other non-regular entry.
        if (!isUploadTemporaryName(path.filename().string()) || ::lstat(path.c_str(), &st) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        // A failed unlink is skipped and not listed as removed.
        if (::unlink(path.c_str()) == 0)
            removed.push_back(path);
    }
    return removed;
}

} // namespace zelto
