#include "host/base/ProcessTable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "host/base/FileText.h"
#include "host/base/Guarded.h"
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

// The flag of /proc/<pid>/stat that marks one of the kernel's own threads.
constexpr std::uint64_t kKernelThreadFlag = 0x00200000;

// The status of a process under a folder held open: one open relative to it and one read of the
// head of the line, which holds the fields used (the name is 15 bytes at most, and the flags end
// within the first 100 bytes after it). `prefix` goes before the id, for a path that is not
// relative to `dirFD` (AT_FDCWD).
std::optional<Status> readStatus(int dirFD, std::int32_t pid, std::string_view prefix) {
    char path[64];
    if (prefix.size() > 32)
        return std::nullopt;
    std::memcpy(path, prefix.data(), prefix.size());
    auto [end, ec] = std::to_chars(path + prefix.size(), path + sizeof path - 6, pid);
    if (ec != std::errc())
        return std::nullopt;
    std::memcpy(end, "/stat", 6);
    const OwnedFd fd(::openat(dirFD, path, O_RDONLY | O_CLOEXEC));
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
    // After the name: state, parent, process group, session, terminal, terminal's group, flags.
    std::array<std::string_view, 7> fields;
    std::size_t count = 0;
    std::string_view rest = text.substr(close + 1);
    while (count < fields.size()) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        const auto end = std::min(rest.find(' '), rest.size());
        fields[count++] = rest.substr(0, end);
        rest.remove_prefix(end);
    }
    if (count < 5 || fields[0].size() != 1)
        return std::nullopt;
    const auto parent = number<std::int32_t>(fields[1]);
    const auto terminal = number<std::int64_t>(fields[4]);
    if (!parent || !terminal)
        return std::nullopt;
    status.state = fields[0].front();
    status.parent = *parent;
    status.terminal = static_cast<std::uint32_t>(*terminal);
    if (count == fields.size())
        if (const auto flags = number<std::uint64_t>(fields[6]))
            status.kernelThread = (*flags & kKernelThreadFlag) != 0;
    return status;
}

std::optional<Status> status(std::int32_t pid) {
    // Read for every holder of a listening socket: one open relative to /proc, held open for the
    // life of the process.
    static const int procFD = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (procFD < 0)
        return readStatus(AT_FDCWD, pid, "/proc/");
    return readStatus(procFD, pid, "");
}

UserProcessScan::UserProcessScan(std::filesystem::path root) : root_(std::move(root)) {}

UserProcessScan::~UserProcessScan() {
    if (rootFD_ >= 0)
        ::close(rootFD_);
}

std::size_t UserProcessScan::statusesRead() const {
    LockGuard lock(mutex_);
    return statusesRead_;
}

void UserProcessScan::forEach(const std::function<void(std::int32_t, const Status&)>& each) {
    LockGuard lock(mutex_);
    statusesRead_ = 0;
    if (rootFD_ < 0)
        rootFD_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFD_ < 0 || ::lseek(rootFD_, 0, SEEK_SET) != 0)
        return;
    // The root's entries in batches of 32 KiB, some 1,200 processes a call.
    buffer_.resize(32768);
    entries_.clear();
    for (;;) {
        const auto length = ::getdents64(rootFD_, buffer_.data(), buffer_.size());
        if (length <= 0)
            break;
        for (std::size_t at = 0; at < static_cast<std::size_t>(length);) {
            dirent64 entry;
            std::memcpy(&entry, buffer_.data() + at, offsetof(dirent64, d_name));
            const std::string_view name(buffer_.data() + at + offsetof(dirent64, d_name));
            at += entry.d_reclen;
            if (auto pid = number<std::int32_t>(name))
                entries_.push_back(Entry{*pid, entry.d_ino});
        }
    }
    // The kernel lists them ascending already; a process started between two batches is not.
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& a, const Entry& b) { return a.pid < b.pid; });

    nextKernelThreads_.clear();
    auto known = kernelThreads_.cbegin();
    for (const Entry& entry : entries_) {
        while (known != kernelThreads_.cend() && known->pid < entry.pid)
            ++known;
        if (known != kernelThreads_.cend() && *known == entry) {
            nextKernelThreads_.push_back(entry);
            continue;
        }
        ++statusesRead_;
        const auto status = readStatus(rootFD_, entry.pid, "");
        if (!status)
            continue; // gone meanwhile
        if (status->kernelThread) {
            nextKernelThreads_.push_back(entry);
            continue;
        }
        each(entry.pid, *status);
    }
    std::swap(kernelThreads_, nextKernelThreads_);
}

std::optional<std::string> commandLine(std::int32_t pid) {
    return readFileTextIfReadable(procPath(pid, "cmdline"));
}

std::optional<CommandLineHead> commandLineHead(std::int32_t pid, std::span<char> buffer) {
    if (buffer.size() < 2)
        return std::nullopt;
    static const int procFD = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    char path[24];
    auto [end, ec] = std::to_chars(path, path + sizeof path - 9, pid);
    if (ec != std::errc())
        return std::nullopt;
    std::memcpy(end, "/cmdline", 9);
    const OwnedFd fd(procFD >= 0 ? ::openat(procFD, path, O_RDONLY | O_CLOEXEC)
                                 : ::open(procPath(pid, "cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    // One byte more than is kept tells whether the command line goes on.
    ssize_t length;
    do
        length = ::read(fd.get(), buffer.data(), buffer.size());
    while (length < 0 && errno == EINTR);
    if (length < 0)
        return std::nullopt;
    const auto kept = std::min(static_cast<std::size_t>(length), buffer.size() - 1);
    return CommandLineHead{std::string_view(buffer.data(), kept),
                           static_cast<std::size_t>(length) == buffer.size()};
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
    // Read for every process each time a listening socket's holders are looked for: the folder
    // is opened relative to /proc, held open, listed in batches into a buffer on the stack, and
    // each link read by a name built in place.
    static const int procFD = ::open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::vector<std::pair<int, std::uint64_t>> sockets;
    char path[24];
    auto [end, ec] = std::to_chars(path, path + sizeof path - 4, pid);
    if (ec != std::errc())
        return sockets;
    std::memcpy(end, "/fd", 4);
    const OwnedFd dir(
        procFD >= 0 ? ::openat(procFD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                    : ::open(procPath(pid, "fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return sockets;
    constexpr std::string_view prefix = "socket:[";
    alignas(8) char buffer[8192];
    for (;;) {
        const auto length = ::getdents64(dir.get(), buffer, sizeof buffer);
        if (length <= 0)
            break;
        for (std::size_t at = 0; at < static_cast<std::size_t>(length);) {
            dirent64 entry;
            std::memcpy(&entry, buffer + at, offsetof(dirent64, d_name));
            const char* name = buffer + at + offsetof(dirent64, d_name);
            at += entry.d_reclen;
            const auto fd = number<int>(name);
            if (!fd)
                continue;
            char link[64];
            const auto size = ::readlinkat(dir.get(), name, link, sizeof link);
            if (size <= 0)
                continue;
            const std::string_view text(link, static_cast<std::size_t>(size));
            if (!text.starts_with(prefix) || !text.ends_with(']'))
                continue;
            if (auto inode = number<std::uint64_t>(
                    text.substr(prefix.size(), text.size() - prefix.size() - 1)))
                sockets.emplace_back(*fd, *inode);
        }
    }
    std::sort(sockets.begin(), sockets.end());
    return sockets;
}

} // namespace zelto::ProcessTable
