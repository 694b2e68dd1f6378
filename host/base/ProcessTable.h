#pragma once
// What the kernel publishes about the machine's processes under /proc, read without starting a
// program: the process ids, each process's name, state, parent and controlling terminal, its
// command line, and the sockets its descriptors hold. Processes of other users are listed too;
// their descriptors cannot be read unless the host runs as root, and are then left out.
//
// A process may end between two readings: every reading of one process answers nothing (or an
// empty list) for a process that is gone, and a caller skips it.
//
// Threads: any thread; the reads block only on /proc. The functions are stateless; a
// UserProcessScan keeps what one periodic scan learnt from pass to pass under its own lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/base/Guarded.h"

namespace zelto::ProcessTable {

// The ids of the processes running now, ascending.
std::vector<std::int32_t> processIDs();

// The fields of /proc/<pid>/stat the host uses.
struct Status {
    std::string name; // the executable's name as the kernel keeps it (15 bytes at most)
    char state = '?'; // 'R', 'S', 'Z', ...
    std::int32_t parent = 0;
    std::uint32_t terminal = 0; // the controlling terminal's device number, 0 for none
    bool kernelThread = false;  // one of the kernel's own threads: never a terminal or a command
    friend bool operator==(const Status&, const Status&) = default;
};
// The text of /proc/<pid>/stat read into a Status: the name is what lies between the first "("
// and the last ")", since a name may hold either. The flags that mark a kernel thread follow the
// terminal; a line cut short before them reads as a process of its own.
std::optional<Status> parseStatus(std::string_view text);
std::optional<Status> status(std::int32_t pid);

// Every process but the kernel's own threads, read again and again by one periodic scan. A kernel
// thread stays one for its life and has no terminal, command line or descriptors, so its status
// is read only at the first pass that meets it; at later passes it is known by its id and the
// inode number of its folder under the root, which a new process of a reused id does not share
// (the kernel gives the folder of every new process a new inode). The root stays open from pass
// to pass and is listed in large batches; the buffers are kept, so a pass allocates nothing once
// the table has reached its size.
//
// One pass at a time: `forEach` holds the scan's lock while it calls `each`.
class UserProcessScan {
public:
    explicit UserProcessScan(std::filesystem::path root = "/proc");
    ~UserProcessScan();
    UserProcessScan(const UserProcessScan&) = delete;
    UserProcessScan& operator=(const UserProcessScan&) = delete;

    // Calls `each` with the id and status of every process running now that is not a kernel
    // thread, by ascending id. A process that ends meanwhile is left out.
    void forEach(const std::function<void(std::int32_t pid, const Status&)>& each);
    // How many statuses the last pass read: the processes not known as kernel threads.
    std::size_t statusesRead() const;

private:
    struct Entry {
        std::int32_t pid;
        std::uint64_t inode;
        friend bool operator==(const Entry&, const Entry&) = default;
    };
    const std::filesystem::path root_;
    mutable Mutex mutex_;
    int rootFD_ ZELTO_GUARDED_BY(mutex_) = -1;
    std::vector<char> buffer_ ZELTO_GUARDED_BY(mutex_);
    std::vector<Entry> entries_ ZELTO_GUARDED_BY(mutex_);
    std::vector<Entry> kernelThreads_ ZELTO_GUARDED_BY(mutex_); // ascending by id
    std::vector<Entry> nextKernelThreads_ ZELTO_GUARDED_BY(mutex_);
    std::size_t statusesRead_ ZELTO_GUARDED_BY(mutex_) = 0;
};

// The command line's arguments as the process's memory holds them, each ended by a NUL byte; the
// empty text for a kernel thread or a zombie; nothing for a process that is gone.
std::optional<std::string> commandLine(std::int32_t pid);

// The head of a command line: at most `buffer.size() - 1` bytes of it, read with one read into
// `buffer` (the caller's, kept from process to process), and whether the command line goes on
// beyond them. The kernel copies only what is asked for from the process's memory, so a periodic
// scan costs the same whatever the size of the arguments a process was started with (up to a
// quarter of its stack limit). The bytes live in `buffer` until the next reading.
struct CommandLineHead {
    std::string_view arguments; // as commandLine's, cut after `buffer.size() - 1` bytes
    bool cut = false;
};
std::optional<CommandLineHead> commandLineHead(std::int32_t pid, std::span<char> buffer);

// The terminal of a device number as the device's name under /dev: "pts/3", "tty2", "ttyS0".
// Other devices are found among the process's standard descriptors; the empty text when none of
// them names it (or the number is 0).
std::string terminalName(std::uint32_t device, std::int32_t pid);

// The sockets among the process's open descriptors: (descriptor, socket inode), by descriptor.
std::vector<std::pair<int, std::uint64_t>> socketDescriptors(std::int32_t pid);

} // namespace zelto::ProcessTable
