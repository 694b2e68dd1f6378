/*
 * Lists the listening TCP sockets of one address family. It first asks the kernel through a
 * socket-diagnostics netlink dump and, when that is refused, parses the text of /proc/net/tcp or
 * tcp6. The query sends one dump request and passes each datagram it receives to
 * `readSockDiagReply` until that reports done or failed. Both paths fill `ListeningTcpSocket` the
 * same way: address bytes in network order with zeros after an IPv4 address, the port in host
 * order, the uid and the inode.
 */
#include "host/base/ListeningTcpSockets.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <utility>

#include "host/base/FileText.h"
#include "host/base/OwnedFd.h"
#include "kit/base/AsciiText.h"

namespace zelto {

namespace {

// TCP_LISTEN (10) as the table prints the state column, in two hex digits; it is compared as text.
constexpr std::string_view kListenState = "0A";

// The whole text must be hex that fits in `Number`: an empty text, trailing characters or an
// overflow give nothing. Example: "1F90" gives 8080.
template <typename Number> std::optional<Number> hexNumber(std::string_view text) {
    Number value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// A table's address: words of 32 bits as the kernel holds them in memory, each printed as a
// number, so their bytes in memory are the address's bytes in network order. False for a text
// that is no address of either width.
bool readTableAddress(std::string_view hex, ListeningTcpSocket& socket) {
    // Eight hex digits are an IPv4 address and 32 are an IPv6 address; the width alone decides the
    // family.
    if (hex.size() != 8 && hex.size() != 32)
        return false;
    socket.version6 = hex.size() == 32;
    for (std::size_t at = 0; at < hex.size(); at += 8) {
        const auto word = hexNumber<std::uint32_t>(hex.substr(at, 8));
        if (!word)
            return false;
        // Each word lands at byte at/2, so the offsets 0, 8, 16 and 24 go to bytes 0, 4, 8 and 12.
        // On a little-endian host, "0100007F" reads as 0x0100007F, whose bytes in memory are 7F 00
        // 00 01, which is 127.0.0.1.
        std::memcpy(socket.address.data() + at / 2, &*word, sizeof *word);
    }
    return true;
}

} // namespace

bool ListeningTcpSocket::loopback() const {
    static constexpr std::array<std::uint8_t, 16> v4{127, 0, 0, 1};
    static constexpr std::array<std::uint8_t, 16> v6{0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
    // The IPv4 pattern is padded with zeros, which matches how addresses are stored, so the whole
    // array can be compared.
    return address == (version6 ? v6 : v4);
}

bool ListeningTcpSocket::everyAddress() const {
    // All 16 bytes are checked; an IPv4 address has zeros after its first four, so only those four
    // decide.
    return std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; });
}

std::vector<ListeningTcpSocket> parseTcpTable(std::string_view table) {
    std::vector<ListeningTcpSocket> sockets;
    bool heading = true;
    while (!table.empty()) {
        const auto end = table.find('\n');
        const std::string_view line = table.substr(0, end);
        // A last line without a newline takes the rest of the text, so the loop always ends.
        table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
        // The first line is skipped whatever it holds.
        if (std::exchange(heading, false))
            continue;
        // sl, local address, remote address, state, queues, timer, retransmits, uid, timeout,
        // inode, ...
        const auto fields = spaceSeparatedWords(line);
        if (fields.size() < 10 || fields[3] != kListenState)
            continue;
        const auto colon = fields[1].find(':');
        if (colon == std::string_view::npos)
            continue;
        ListeningTcpSocket socket;
        const auto port = hexNumber<std::uint16_t>(fields[1].substr(colon + 1));
        const auto uid = asciiDecimal(fields[7]);
        const auto inode = asciiDecimal(fields[9]);
        // A row is skipped when its address is malformed, its port is missing or its uid does not
        // fit in 32 bits.
        if (!readTableAddress(fields[1].substr(0, colon), socket) || !port || !uid ||
            *uid > UINT32_MAX || !inode)
            continue;
        socket.port = *port;
        socket.uid = static_cast<std::uint32_t>(*uid);
        socket.inode = *inode;
        sockets.push_back(socket);
    }
    return sockets;
}

SockDiagReply readSockDiagReply(std::span<const std::uint8_t> datagram, std::uint32_t sequence,
                                std::vector<ListeningTcpSocket>& into) {
    // Each message: a header, its body, padding to NLMSG_ALIGNTO. Copied out field by field, as
    // the bytes need not be aligned.
    while (datagram.size() >= sizeof(nlmsghdr)) {
        nlmsghdr header;
        std::memcpy(&header, datagram.data(), sizeof header);
        // A length shorter than a header, or longer than what is left, means the datagram cannot
        // be trusted any further, so the whole reply fails.
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > datagram.size())
            return SockDiagReply::failed;
        // The `min` keeps the subtraction from wrapping when the aligned header size exceeds
        // `nlmsg_len`.
        const auto body = datagram.subspan(
            NLMSG_HDRLEN, header.nlmsg_len - std::min<std::size_t>(header.nlmsg_len, NLMSG_HDRLEN));
        // The next message starts at the aligned length; the offset is clamped to the end in case
        // the last message lacks its padding.
        datagram =
            datagram.subspan(std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), datagram.size()));
        if (header.nlmsg_seq != sequence)
            continue;
        if (header.nlmsg_type == NLMSG_DONE) {
            // A dump that failed part way says so in the code after the header.
            int code = 0;
            if (body.size() >= sizeof code)
                std::memcpy(&code, body.data(), sizeof code);
            // A negative code after NLMSG_DONE means the dump broke off part way, so the sockets
            // collected so far are incomplete.
            return code < 0 ? SockDiagReply::failed : SockDiagReply::done;
        }
        if (header.nlmsg_type == NLMSG_ERROR)
            return SockDiagReply::failed;
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || body.size() < sizeof(inet_diag_msg))
            continue;
        inet_diag_msg message;
        std::memcpy(&message, body.data(), sizeof message);
        // The request already asks only for listening sockets; the state and family are checked
        // again here, as this function also reads datagrams handed to it directly.
        if (message.idiag_state != TCP_LISTEN ||
            (message.idiag_family != AF_INET && message.idiag_family != AF_INET6))
            continue;
        ListeningTcpSocket socket;
        socket.version6 = message.idiag_family == AF_INET6;
        // Only 4 or 16 bytes are copied, and the rest stays zero, which is the same layout the
        // table parser produces.
        std::memcpy(socket.address.data(), message.id.idiag_src, socket.version6 ? 16 : 4);
        // The kernel gives the port in network order; the uid and inode are used as they come.
        socket.port = ntohs(message.id.idiag_sport);
        socket.uid = message.idiag_uid;
        socket.inode = message.idiag_inode;
        into.push_back(socket);
    }
    // The datagram ran out before NLMSG_DONE, so the caller reads another one.
    return SockDiagReply::more;
}

std::optional<std::vector<ListeningTcpSocket>> queryListeningTcpSockets(bool version6) {
    const OwnedFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd)
        return std::nullopt;
    // The kernel answers at once; a sandbox that takes the request and never answers must not
    // hold the caller's queue.
    const timeval patience{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = version6 ? AF_INET6 : AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    // `idiag_states` is a bit mask of states, and only the listening bit is set.
    message.request.idiag_states = 1u << TCP_LISTEN;
    sockaddr_nl kernel{};
    // A zeroed `sockaddr_nl` with port id 0 addresses the kernel.
    kernel.nl_family = AF_NETLINK;
    // A send shorter than the message counts as refused.
    if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message))
        return std::nullopt;

    std::vector<ListeningTcpSocket> sockets;
    // The kernel fills each reply up to the size of the reads it has seen, at most 32 KiB.
    std::vector<std::uint8_t> buffer(32768);
    for (;;) {
        iovec part{buffer.data(), buffer.size()};
        msghdr reply{};
        reply.msg_iov = &part;
        reply.msg_iovlen = 1;
        ssize_t length;
        // Only an interrupted read is retried; a timeout or any other error ends the query.
        do
            length = ::recvmsg(fd.get(), &reply, 0);
        while (length < 0 && errno == EINTR);
        // An empty or truncated datagram would lose sockets, so the whole query fails rather than
        // return a partial list.
        if (length <= 0 || (reply.msg_flags & MSG_TRUNC))
            return std::nullopt;
        switch (readSockDiagReply({buffer.data(), static_cast<std::size_t>(length)},
                                  message.header.nlmsg_seq, sockets)) {
        case SockDiagReply::more:
            break;
        case SockDiagReply::done:
            return sockets;
        case SockDiagReply::failed:
            return std::nullopt;
        }
    }
}

std::vector<ListeningTcpSocket> listeningTcpSockets(bool version6) {
    if (auto sockets = queryListeningTcpSockets(version6))
        return std::move(*sockets);
    // An unreadable table reads as an empty text, which yields an empty list.
    auto sockets = parseTcpTable(
        readFileTextIfReadable(version6 ? "/proc/net/tcp6" : "/proc/net/tcp").value_or(""));
    // The filter keeps only rows whose address width matches the family that was asked for.
    std::erase_if(sockets, [&](const ListeningTcpSocket& s) { return s.version6 != version6; });
    return sockets;
}

} // namespace zelto
