#include "host/services/scan/ServiceListing.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>

#include "host/base/FileText.h"
#include "host/base/OwnedFd.h"
#include "host/base/ProcessTable.h"
#include "kit/base/AsciiText.h"
#include "kit/base/TextHelpers.h"
#include "kit/base/Utf8.h"

namespace zelto {

namespace {

std::optional<std::uint16_t> listedPort(std::string_view text) {
    const auto value = text.size() <= 5 ? asciiDecimal(text) : std::nullopt;
    if (!value || *value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::int32_t pidOf(std::string_view text) {
    std::int32_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (ec != std::errc() || end != text.data() + text.size())
        return 0;
    return pid;
}

bool matchesIgnoringCase(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (asciiLower(text[at + i]) != word[i])
            return false;
    return true;
}

template <typename Number> std::optional<Number> hexNumber(std::string_view text) {
    Number value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// A table's address: words of 32 bits as the kernel holds them in memory, each printed as a
// number, so their bytes in memory are the address's bytes in network order.
std::optional<std::vector<std::uint8_t>> tableAddress(std::string_view hex) {
    if (hex.size() != 8 && hex.size() != 32)
        return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t at = 0; at < hex.size(); at += 8) {
        const auto word = hexNumber<std::uint32_t>(hex.substr(at, 8));
        if (!word)
            return std::nullopt;
        std::uint8_t part[4];
        std::memcpy(part, &*word, sizeof part);
        bytes.insert(bytes.end(), part, part + 4);
    }
    return bytes;
}

constexpr std::string_view kListenState = "0A";

// A listening socket of that address (4 or 16 bytes in network order), or nothing when it is
// bound to one address other than the loopback one.
std::optional<ListeningSocket> listed(const std::uint8_t* address, std::size_t size,
                                      std::uint16_t port, std::uint64_t inode) {
    static constexpr std::uint8_t v4Loopback[4] = {127, 0, 0, 1};
    static constexpr std::uint8_t v6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const bool wildcard =
        std::all_of(address, address + size, [](std::uint8_t byte) { return byte == 0; });
    const bool loopback = std::memcmp(address, size == 4 ? v4Loopback : v6Loopback, size) == 0;
    if (!loopback && !wildcard)
        return std::nullopt;
    return ListeningSocket{inode, port, !wildcard};
}

} // namespace

std::vector<ListeningSocket> parseListeningSockets(std::string_view table, bool version6) {
    std::vector<ListeningSocket> sockets;
    bool heading = true;
    while (!table.empty()) {
        const auto end = table.find('\n');
        const std::string_view line = table.substr(0, end);
        table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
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
        const auto address = tableAddress(fields[1].substr(0, colon));
        const auto port = hexNumber<std::uint16_t>(fields[1].substr(colon + 1));
        const auto inode = asciiDecimal(fields[9]);
        if (!address || !port || !inode || address->size() != (version6 ? 16u : 4u))
            continue;
        if (auto socket = listed(address->data(), address->size(), *port, *inode))
            sockets.push_back(*socket);
    }
    return sockets;
}

std::string listedProcessName(std::string_view name) {
    constexpr std::size_t kWidth = 9;
    std::string out;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        std::string piece;
        switch (byte) {
        case '\b':
            piece = "\\b";
            break;
        case '\f':
            piece = "\\f";
            break;
        case '\n':
            piece = "\\n";
            break;
        case '\r':
            piece = "\\r";
            break;
        case '\t':
            piece = "\\t";
            break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                piece = {'^', static_cast<char>(byte ^ 0x40)};
            } else if (byte == ' ' || byte >= 0x80) {
                piece = "\\x";
                appendHexByte(piece, byte, HexCase::lower);
            } else {
                piece = std::string(1, c);
            }
        }
        if (out.size() + piece.size() > kWidth)
            break;
        out += piece;
    }
    return out;
}

std::vector<ServiceListener> listenersFrom(const std::vector<ListeningSocket>& sockets,
                                           const std::vector<SocketHolder>& holders) {
    std::map<std::uint64_t, const ListeningSocket*> byInode;
    for (const auto& socket : sockets)
        byInode.emplace(socket.inode, &socket);
    std::map<std::uint16_t, ServiceListener> byPort;
    for (const auto& holder : holders) {
        for (const auto inode : holder.inodes) {
            const auto it = byInode.find(inode);
            if (it == byInode.end())
                continue;
            const auto& socket = *it->second;
            ServiceListener row{socket.port, holder.name, holder.pid, socket.loopbackOnly};
            // The same choice as among lsof's rows: a socket on every address wins (the first
            // of them), else the last loopback one.
            auto [at, inserted] = byPort.try_emplace(socket.port, row);
            if (!inserted && at->second.loopbackOnly)
                at->second = std::move(row);
        }
    }
    std::vector<ServiceListener> out;
    out.reserve(byPort.size());
    for (auto& [port, row] : byPort)
        out.push_back(std::move(row));
    return out;
}

std::optional<std::vector<ListeningSocket>> queryListeningSockets(bool version6) {
    const OwnedFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd)
        return std::nullopt;
    // The kernel answers at once; a sandbox that takes the request and never answers must not
    // hold the scanner's queue.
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
    message.request.idiag_states = 1u << TCP_LISTEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message))
        return std::nullopt;

    std::vector<ListeningSocket> sockets;
    // The kernel fills each reply up to the size of the reads it has seen, at most 32 KiB.
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        iovec part{buffer, sizeof buffer};
        msghdr reply{};
        reply.msg_iov = &part;
        reply.msg_iovlen = 1;
        ssize_t length;
        do
            length = ::recvmsg(fd.get(), &reply, 0);
        while (length < 0 && errno == EINTR);
        if (length <= 0 || (reply.msg_flags & MSG_TRUNC))
            return std::nullopt;
        auto remaining = static_cast<unsigned>(length);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, remaining);
             header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_seq != message.header.nlmsg_seq)
                continue;
            if (header->nlmsg_type == NLMSG_DONE) {
                // A dump that failed part way says so in the code after the header.
                int code = 0;
                if (header->nlmsg_len >= NLMSG_LENGTH(sizeof code))
                    std::memcpy(&code, NLMSG_DATA(header), sizeof code);
                if (code < 0)
                    return std::nullopt;
                return sockets;
            }
            if (header->nlmsg_type == NLMSG_ERROR)
                return std::nullopt;
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            inet_diag_msg socket;
            std::memcpy(&socket, NLMSG_DATA(header), sizeof socket);
            if (socket.idiag_state != TCP_LISTEN)
                continue;
            std::uint8_t address[16];
            std::memcpy(address, socket.id.idiag_src, sizeof address);
            if (auto row = listed(address, version6 ? 16 : 4, ntohs(socket.id.idiag_sport),
                                  socket.idiag_inode))
                sockets.push_back(*row);
        }
    }
}

std::vector<ListeningSocket> listeningSockets(bool version6) {
    if (auto sockets = queryListeningSockets(version6))
        return std::move(*sockets);
    const auto table =
        readFileTextIfReadable(version6 ? "/proc/net/tcp6" : "/proc/net/tcp").value_or("");
    return parseListeningSockets(table, version6);
}

std::vector<ServiceListener> readListeners(const std::set<std::uint16_t>& leftOut) {
    std::vector<ListeningSocket> sockets;
    for (const bool version6 : {false, true})
        for (auto& socket : listeningSockets(version6))
            if (!leftOut.contains(socket.port))
                sockets.push_back(socket);
    if (sockets.empty())
        return {};
    std::set<std::uint64_t> wanted;
    for (const auto& socket : sockets)
        wanted.insert(socket.inode);
    std::vector<SocketHolder> holders;
    for (const auto pid : ProcessTable::processIDs()) {
        SocketHolder holder{pid, {}, {}};
        for (const auto& [fd, inode] : ProcessTable::socketDescriptors(pid))
            if (wanted.contains(inode))
                holder.inodes.push_back(inode);
        if (holder.inodes.empty())
            continue;
        const auto status = ProcessTable::status(pid);
        if (!status)
            continue; // gone meanwhile
        holder.name = listedProcessName(status->name);
        holders.push_back(std::move(holder));
    }
    return listenersFrom(sockets, holders);
}

std::vector<ServiceListener> parseLsofListeners(std::string_view output) {
    if (!isValidUtf8(output))
        return {};
    std::map<std::uint16_t, ServiceListener> byPort;
    bool heading = true;
    while (!output.empty()) {
        const auto end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        if (line.empty())
            continue;
        if (heading) {
            heading = false;
            continue;
        }
        const auto cols = spaceSeparatedWords(line);
        if (cols.size() < 9)
            continue;
        const std::string_view address = cols[8];
        const auto colon = address.rfind(':');
        if (colon == std::string_view::npos)
            continue;
        const auto port = listedPort(address.substr(colon + 1));
        if (!port)
            continue;
        const std::string_view host = address.substr(0, colon);
        const bool loopback = host == "127.0.0.1" || host == "[::1]" || host == "localhost";
        const bool wildcard = host == "*" || host == "[::]" || host == "0.0.0.0";
        if (!loopback && !wildcard)
            continue;
        ServiceListener row{*port, std::string(cols[0]), pidOf(cols[1]), loopback};
        auto [it, inserted] = byPort.try_emplace(*port, row);
        if (!inserted && it->second.loopbackOnly)
            it->second = std::move(row);
    }
    std::vector<ServiceListener> out;
    out.reserve(byPort.size());
    for (auto& [port, row] : byPort)
        out.push_back(std::move(row));
    return out;
}

std::optional<std::string> extractPageTitle(std::string_view html) {
    // The first "<title" followed by attributes without ">", then ">", text without "<", and
    // "</title>". Scanned by hand: a pattern engine recurses per character on long titles.
    for (std::size_t at = html.find('<'); at != std::string_view::npos;
         at = html.find('<', at + 1)) {
        if (!matchesIgnoringCase(html, at + 1, "title"))
            continue;
        const auto open = html.find('>', at + 6);
        if (open == std::string_view::npos)
            return std::nullopt; // no later "<title" can close its tag either
        const auto textEnd = html.find('<', open + 1);
        if (textEnd == std::string_view::npos)
            return std::nullopt;
        if (!matchesIgnoringCase(html, textEnd, "</title>"))
            continue;
        const auto text = trimWhitespaceAndNewlines(html.substr(open + 1, textEnd - open - 1));
        if (text.empty())
            return std::nullopt;
        return std::string(text);
    }
    return std::nullopt;
}

} // namespace zelto
