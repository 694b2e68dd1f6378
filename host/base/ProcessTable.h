#pragma once
// What the kernel publishes about the machine's processes under /proc, read without starting a
// program: the process ids, each process's name, state, parent and controlling terminal, its
// command line, and the sockets its descriptors hold. Processes of other users are listed too;
// their descriptors cannot be read unless the host runs as root, and are then left out.
//
// A process may end between two readings: every reading of one process answers nothing (or an
// empty list) for a process that is gone, and a caller skips it.
//
// Stateless; any thread; the reads block only on /proc.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelto::ProcessTable {

// The ids of the processes running now, ascending.
std::vector<std::int32_t> processIDs();

// The fields of /proc/<pid>/stat the host uses.
struct Status {
    std::string name; // the executable's name as the kernel keeps it (15 bytes at most)
    char state = '?'; // 'R', 'S', 'Z', ...
    std::int32_t parent = 0;
    std::uint32_t terminal = 0; // the controlling terminal's device number, 0 for none
    friend bool operator==(const Status&, const Status&) = default;
};
// The text of /proc/<pid>/stat read into a Status: the name is what lies between the first "("
// and the last ")", since a name may hold either.
std::optional<Status> parseStatus(std::string_view text);
std::optional<Status> status(std::int32_t pid);

// The command line's arguments as the process's memory holds them, each ended by a NUL byte; the
// empty text for a kernel thread or a zombie; nothing for a process that is gone.
std::optional<std::string> commandLine(std::int32_t pid);

// The terminal of a device number as the device's name under /dev: "pts/3", "tty2", "ttyS0".
// Other devices are found among the process's standard descriptors; the empty text when none of
// them names it (or the number is 0).
std::string terminalName(std::uint32_t device, std::int32_t pid);

// The sockets among the process's open descriptors: (descriptor, socket inode), by descriptor.
std::vector<std::pair<int, std::uint64_t>> socketDescriptors(std::int32_t pid);

} // namespace zelto::ProcessTable
