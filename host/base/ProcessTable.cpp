#include "host/base/ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "host/base/FileText.h"
#include "host/base/OwnedFd.h"

namespace zelto::ProcessTable {

namespace {

std::string procPath(std::int32_t pid, std::string_view entry) {
    std::string path = "/proc/" + std::to_string(pid);
    path += '/';
    path += entry;
    return path;
}

template <typename Number> std::optional<Number> number(std::string_view text) {
    Number value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// A directory's entries that are decimal numbers, ascending.
template <typename Number> std::vector<Number> numberedEntries(DIR* dir) {
    std::vector<Number> out;
    if (!dir)
        return out;
    while (const dirent* entry = ::readdir(dir))
        if (auto value = number<Number>(entry->d_name))
            out.push_back(*value);
    std::sort(out.begin(), out.end());
    return out;
}

// The kernel's device number of a terminal as (major, minor).
std::pair<unsigned, unsigned> deviceParts(std::uint32_t device) {
    return {(device >> 8) & 0xfff, (device & 0xff) | ((device >> 12) & 0xfff00)};
}

} // namespace

std::vector<std::int32_t> processIDs() {
    DIR* dir = ::opendir("/proc");
    auto ids = numberedEntries<std::int32_t>(dir);
    if (dir)
        ::closedir(dir);
    return ids;
}

std::optional<Status> parseStatus(std::string_view text) {
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    Status status;
    status.name = std::string(text.substr(open + 1, close - open - 1));
    // After the name: state, parent, process group, session, terminal, ...
    std::vector<std::string_view> fields;
    std::string_view rest = text.substr(close + 1);
    while (fields.size() < 5) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        const auto end = std::min(rest.find(' '), rest.size());
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    if (fields.size() < 5 || fields[0].size() != 1)
        return std::nullopt;
    const auto parent = number<std::int32_t>(fields[1]);
    const auto terminal = number<std::int64_t>(fields[4]);
    if (!parent || !terminal)
        return std::nullopt;
    status.state = fields[0].front();
    status.parent = *parent;
    status.terminal = static_cast<std::uint32_t>(*terminal);
    return status;
}

std::optional<Status> status(std::int32_t pid) {
    // A scan reads this for every process of the machine: one open relative to /proc, held open
    // for the life of the process, and one read of the head of the line, which holds the fields
    // used (the name is 15 bytes at most; the numbers after the terminal are not needed).
    static const int procFD = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    char path[24];
    auto [end, ec] = std::to_chars(path, path + sizeof path - 6, pid);
    if (ec != std::errc())
        return std::nullopt;
    std::memcpy(end, "/stat", 6);
    const OwnedFd fd(procFD >= 0 ? ::openat(procFD, path, O_RDONLY | O_CLOEXEC)
                                 : ::open(procPath(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    char text[512];
    ssize_t length;
    do
        length = ::read(fd.get(), text, sizeof text);
    while (length < 0 && errno == EINTR);
    if (length <= 0)
        return std::nullopt;
    return parseStatus(std::string_view(text, static_cast<std::size_t>(length)));
}

std::optional<std::string> commandLine(std::int32_t pid) {
    return readFileTextIfReadable(procPath(pid, "cmdline"));
}

std::string terminalName(std::uint32_t device, std::int32_t pid) {
    if (device == 0)
        return {};
    const auto [major, minor] = deviceParts(device);
    // Pseudo-terminal slaves, then the virtual consoles and serial ports, by their fixed numbers.
    if (major >= 136 && major <= 143)
        return "pts/" + std::to_string((major - 136) * 256 + minor);
    if (major == 4 && minor < 64)
        return "tty" + std::to_string(minor);
    if (major == 4)
        return "ttyS" + std::to_string(minor - 64);
    for (const char* fd : {"fd/2", "fd/0", "fd/1", "fd/255"}) {
        std::error_code error;
        const auto link = std::filesystem::read_symlink(procPath(pid, fd), error);
        if (error || !link.string().starts_with("/dev/"))
            continue;
        struct stat info {};
        if (::stat(link.c_str(), &info) == 0 && S_ISCHR(info.st_mode) &&
            ::major(info.st_rdev) == major && ::minor(info.st_rdev) == minor)
            return link.string().substr(5);
    }
    return {};
}

std::vector<std::pair<int, std::uint64_t>> socketDescriptors(std::int32_t pid) {
    std::vector<std::pair<int, std::uint64_t>> sockets;
    const int dirFD = ::open(procPath(pid, "fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFD < 0)
        return sockets;
    DIR* dir = ::fdopendir(dirFD);
    if (!dir) {
        ::close(dirFD);
        return sockets;
    }
    constexpr std::string_view prefix = "socket:[";
    for (int fd : numberedEntries<int>(dir)) {
        char link[64];
        const auto length = ::readlinkat(dirFD, std::to_string(fd).c_str(), link, sizeof link);
        if (length <= 0)
            continue;
        const std::string_view text(link, static_cast<std::size_t>(length));
        if (!text.starts_with(prefix) || !text.ends_with(']'))
            continue;
        if (auto inode =
                number<std::uint64_t>(text.substr(prefix.size(), text.size() - prefix.size() - 1)))
            sockets.emplace_back(fd, *inode);
    }
    ::closedir(dir);
    return sockets;
}

} // namespace zelto::ProcessTable
