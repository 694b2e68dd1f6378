#include "host/services/DownloadNames.h"

#include <fcntl.h>
#include <unistd.h>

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

// Opens a new file under exactly this name; false when the name is taken.
bool tryCreate(const fs::path& folder, const std::string& name, CreatedFile& out) {
    if (namesFolderItself(name))
        return false;
    const fs::path path = folder / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
        out = CreatedFile{fd, path};
        return true;
    }
    if (errno == EEXIST)
        return false;
    throw std::system_error(errno, std::generic_category(), path.string());
}

} // namespace

NameParts splitExtension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size())
        return NameParts{std::string(name), ""};
    return NameParts{std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

std::string safeFileName(std::string_view offered) {
    std::string name(offered);
    for (char& c : name)
        if (c == '/' || c == '\0')
            c = '_';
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

CreatedFile createFreeFile(const fs::path& folder, std::string_view offeredName) {
    const std::string name = safeFileName(offeredName);
    CreatedFile created;
    if (tryCreate(folder, name, created))
        return created;
    const NameParts parts = splitExtension(name);
    for (unsigned n = 2; n <= kLastNumber; ++n)
        if (tryCreate(folder, numberedName(parts, n), created))
            return created;
    const std::string last =
        withExtension(parts.base + "-" + Uuid::random().string(), parts.extension);
    if (tryCreate(folder, last, created))
        return created;
    throw std::system_error(EEXIST, std::generic_category(), (folder / last).string());
}

} // namespace zelto
