#pragma once
// Who listens on a TCP port of this machine, read from /proc without touching the port: the
// owner's uid from the kernel's socket tables, and, where this process may look (the user's own
// processes, no root needed), the program behind it. Tells a second start and the panel whether
// the session port is held by this user's running host, another user's host or some other
// program, and names that program when it is the user's own, or its user when it is not.
//
// Threads: any; every call reads /proc synchronously (a few milliseconds).
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelto {

struct PortListener {
    uid_t uid = 0;
    // The socket's inode, to find the process that holds it.
    unsigned long inode = 0;
    friend bool operator==(const PortListener&, const PortListener&) = default;
};

enum class PortUse { free, thisUsersHost, anotherUsersHost, anotherProgram };

// What is known of whoever holds a port.
struct PortHolding {
    PortUse use = PortUse::free;
    // The holding process and its name, when it is one this process may look into.
    std::optional<std::string> program = {};
    std::optional<int> pid = {};
    // The user the listening socket belongs to, when that is not this process's user (its name,
    // else its number).
    std::optional<std::string> otherUser = {};
    friend bool operator==(const PortHolding&, const PortHolding&) = default;
};

namespace PortHolder {

// The listening socket on `port` in one /proc/net/tcp or tcp6 table, if any.
std::optional<PortListener> listenerIn(std::string_view table, std::uint16_t port);

// Classifies a listener: `program` is the holder's process name when it could be found.
PortUse classify(const std::optional<PortListener>& listener, uid_t self,
                 const std::optional<std::string>& program);

// The live answer for `port`: reads both tables and looks for the holding process.
PortUse current(std::uint16_t port);
PortHolding holding(std::uint16_t port);

// The process that has the socket `inode` open (its pid and name), among those this process may
// inspect: its own user's, or every one for root.
struct HoldingProcess {
    int pid = 0;
    std::string program;
};
std::optional<HoldingProcess> processHolding(unsigned long inode);

} // namespace PortHolder
} // namespace zelto
