#pragma once
// The machine's listening TCP sockets as the kernel tells them: on a socket-diagnostics netlink
// socket (only the listening ones are asked for, so the kernel does not walk its table of
// established connections) or, where that is refused, in its tables /proc/net/tcp and tcp6. The
// one reader of both for every layer above: the service scan (who listens on loopback) and the
// second start's question of who holds the session port.
//
// Threads: none of their own; callable from any thread. The query blocks on the kernel's answer
// (at most a second).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zelto {

struct ListeningTcpSocket {
    // The local address in network order: 16 bytes of IPv6, or 4 of IPv4 and zeros after them.
    std::array<std::uint8_t, 16> address{};
    bool version6 = false;
    std::uint16_t port = 0;
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;

    // 127.0.0.1 or ::1.
    bool loopback() const;
    // 0.0.0.0 or ::.
    bool everyAddress() const;
    friend bool operator==(const ListeningTcpSocket&, const ListeningTcpSocket&) = default;
};

// The listening sockets of the text of /proc/net/tcp or tcp6 (its first line is the heading), in
// table order; each row's address width says its family. Rows that do not read are left out.
std::vector<ListeningTcpSocket> parseTcpTable(std::string_view table);

// How one datagram of the kernel's answer to a dump of listening sockets ends.
enum class SockDiagReply {
    more,   // read; the dump goes on in the next datagram
    done,   // the dump is complete
    failed, // the kernel refused or broke off the dump
};
// Reads one datagram of that answer, adding the listening sockets of the dump numbered `sequence`
// to `into` (messages of other dumps are skipped). The bytes may lie anywhere in memory.
SockDiagReply readSockDiagReply(std::span<const std::uint8_t> datagram, std::uint32_t sequence,
                                std::vector<ListeningTcpSocket>& into);

// The listening sockets of one family (`version6`: IPv6) as the kernel's socket diagnostics list
// them, in the kernel's order; nothing when the query is refused (a sandbox without netlink, a
// kernel without the module).
std::optional<std::vector<ListeningTcpSocket>> queryListeningTcpSockets(bool version6);
// The listening sockets of one family: queried, or else read from /proc/net/tcp or tcp6.
std::vector<ListeningTcpSocket> listeningTcpSockets(bool version6);

} // namespace zelto
