#pragma once
// What the service scanner reads, as pure functions: the listening TCP sockets on loopback or every
// address (host/base/ListeningTcpSockets reads the kernel's lists); the processes that hold them,
// as `lsof -nP -iTCP -sTCP:LISTEN` lists them (the tests hold a parser of its output to check
// that); and the title of an HTML page.
//
// Threads: none of their own; callable from any thread.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zelto {

// One port that a process listens on, bound to the loopback address or to every address.
struct ServiceListener {
    std::uint16_t port = 0;
    std::string processName;
    std::int32_t pid = 0;
    bool loopbackOnly = false;

    friend bool operator==(const ServiceListener&, const ServiceListener&) = default;
};

// One listening socket of /proc/net/tcp or tcp6 bound to the loopback address (127.0.0.1 or ::1)
// or to every address.
struct ListeningSocket {
    std::uint64_t inode = 0;
    std::uint16_t port = 0;
    bool loopbackOnly = false;
    friend bool operator==(const ListeningSocket&, const ListeningSocket&) = default;
};
// The listening sockets of one table (`version6`: of /proc/net/tcp6), in table order; sockets
// bound to one other address only, and lines that do not read, are left out.
std::vector<ListeningSocket> parseListeningSockets(std::string_view table, bool version6);

// The listening sockets of one family (`version6`: IPv6) as the kernel's socket diagnostics list
// them, with the same choice of addresses as parseListeningSockets, in the kernel's order;
// nothing when the query is refused (a sandbox without netlink, a kernel without the module).
std::optional<std::vector<ListeningSocket>> queryListeningSockets(bool version6);
// The listening sockets of one family: queried, or else read from /proc/net/tcp or tcp6.
std::vector<ListeningSocket> listeningSockets(bool version6);

// A process's name as lsof's first column shows it: at most 9 characters, a space, a control
// character or a byte outside ASCII written as an escape ("\x20", "\t", "^A", "\xc3") that is
// never cut.
std::string listedProcessName(std::string_view name);

// A process and the sockets its descriptors hold, in descriptor order.
struct SocketHolder {
    std::int32_t pid = 0;
    std::string name;
    std::vector<std::uint64_t> inodes;
};
// The listeners of those sockets, one per port, sorted by port, with the same choice among
// several sockets on one port as lsof's listing given the holders in process id order: a socket
// on every address wins (the first of them), else the last loopback one.
std::vector<ServiceListener> listenersFrom(const std::vector<ListeningSocket>& sockets,
                                           const std::vector<SocketHolder>& holders);

// The listeners of the machine now, from /proc: its listening sockets and the processes this one
// may inspect that hold them, except on the ports left out. With no socket left, no process is
// looked at.
std::vector<ServiceListener> readListeners(const std::set<std::uint16_t>& leftOut = {});

// The text of the first <title ...>...</title> element (names in any case, the text without "<"),
// trimmed of white space and line breaks; nothing when there is none or it is empty. Character
// references stay as written.
std::optional<std::string> extractPageTitle(std::string_view html);

} // namespace zelto
