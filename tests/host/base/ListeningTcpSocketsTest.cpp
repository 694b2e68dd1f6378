// The kernel's lists of listening TCP sockets as read: /proc/net/tcp and tcp6 rows, and the
// datagrams of a socket-diagnostics dump, from fixed texts and bytes.
#include "host/base/ListeningTcpSockets.h"

#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace zelto {
namespace {

// Builds the value expected for an IPv4 listener: the four address bytes are copied to the front
// of the address array.
ListeningTcpSocket socket4(std::array<std::uint8_t, 4> address, std::uint16_t port,
                           std::uint32_t uid, std::uint64_t inode) {
    ListeningTcpSocket s;
    std::memcpy(s.address.data(), address.data(), 4);
    s.port = port;
    s.uid = uid;
    s.inode = inode;
    return s;
}

// ::1.
ListeningTcpSocket loopback6(std::uint16_t port, std::uint32_t uid, std::uint64_t inode) {
    ListeningTcpSocket s;
    s.address[15] = 1;
    s.version6 = true;
    s.port = port;
    s.uid = uid;
    s.inode = inode;
    return s;
}

// Each row is shaped like the kernel's table, and the rows marked below are ones the parser has to
// skip. Only the first two IPv4 rows and the 32-digit IPv6 row are expected back, in table order.
TEST(ListeningTcpSockets, TableRowsOfBothWidths) {
    const std::string heading = "  sl  local_address rem_address   st tx_queue rx_queue tr "
                                "tm->when retrnsmt   uid  timeout inode\n";
    const auto row = [](const std::string& local, const std::string& state, const std::string& uid,
                        const std::string& inode) {
        return "   0: " + local + " 00000000:0000 " + state +
               " 00000000:00000000 00:00000000 00000000  " + uid + "        0 " + inode +
               " 1 0000000000000000 100 0 0 10 0\n";
    };
    // 127.0.0.1 as the kernel prints it on a little-endian machine: 0100007F.
    const std::string table = heading + row("0100007F:0BB8", "0A", "1000", "101") +
                              row("00000000:1F40", "0A", "0", "102") +
                              row("0100007F:0BB9", "01", "1000", "103") + // established
                              row("0100007F:ZZ", "0A", "1000", "104") +   // no port
                              row("0100007F:0050", "0A", "-1", "105") +   // no uid
                              "garbage\n" +
                              row(std::string(24, '0') + "01000000:1435", "0A", "1001", "201");
    const auto six = loopback6(5173, 1001, 201);
    const std::vector<ListeningTcpSocket> expected{socket4({127, 0, 0, 1}, 3000, 1000, 101),
                                                   socket4({0, 0, 0, 0}, 8000, 0, 102), six};
    EXPECT_EQ(parseTcpTable(table), expected);
    EXPECT_TRUE(expected[0].loopback() && !expected[0].everyAddress());
    EXPECT_TRUE(expected[1].everyAddress() && !expected[1].loopback());
    EXPECT_TRUE(six.loopback());
    // A lone row is taken as the heading, so it yields nothing.
    EXPECT_TRUE(parseTcpTable(row("0100007F:0BB8", "0A", "1000", "101")).empty())
        << "the first line is the heading";
}

// One netlink message of a dump: its header and body, padded to four bytes.
void message(std::vector<std::uint8_t>& datagram, std::uint16_t type, std::uint32_t sequence,
             const void* body, std::size_t size) {
    nlmsghdr header{};
    // nlmsg_len is the unpadded length of header plus body, while the space taken in the datagram
    // is padded to NLMSG_SPACE, which is where the next message starts.
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(size));
    header.nlmsg_type = type;
    header.nlmsg_seq = sequence;
    const auto at = datagram.size();
    // resize zero-fills the grown bytes, so the padding after the body is zero.
    datagram.resize(at + NLMSG_SPACE(size));
    std::memcpy(datagram.data() + at, &header, sizeof header);
    std::memcpy(datagram.data() + at + NLMSG_HDRLEN, body, size);
}

// Writes one inet_diag_msg for a socket with uid 1000, whose inode is its port plus one: port 3000
// gives inode 3001, as the expectation below has it.
void listener(std::vector<std::uint8_t>& datagram, std::uint32_t sequence, int family,
              std::uint8_t lastByte, std::uint16_t port, std::uint8_t state = TCP_LISTEN) {
    inet_diag_msg body{};
    body.idiag_family = static_cast<std::uint8_t>(family);
    body.idiag_state = state;
    body.id.idiag_sport = htons(port);
    auto* address = reinterpret_cast<std::uint8_t*>(body.id.idiag_src);
    address[family == AF_INET ? 3 : 15] = lastByte;
    if (family == AF_INET)
        address[0] = 127;
    body.idiag_uid = 1000;
    body.idiag_inode = port + 1u;
    message(datagram, SOCK_DIAG_BY_FAMILY, sequence, &body, sizeof body);
}

TEST(ListeningTcpSockets, SockDiagDatagrams) {
    // The body of a done message: 0 for a dump that ended well, a negative error such as -EINTR
    // for one broken off.
    const int ok = 0;
    const int broken = -EINTR;
    std::vector<std::uint8_t> first;
    listener(first, 1, AF_INET, 1, 3000);
    listener(first, 2, AF_INET, 1, 3001);                  // another dump's
    listener(first, 1, AF_INET, 1, 3002, TCP_ESTABLISHED); // not listening
    listener(first, 1, AF_INET6, 1, 5173);
    std::vector<std::uint8_t> last;
    listener(last, 1, AF_INET, 0, 8000);
    message(last, NLMSG_DONE, 1, &ok, sizeof ok);
    listener(last, 1, AF_INET, 0, 9000); // after the end

    std::vector<ListeningTcpSocket> sockets;
    // The first datagram has no done message, so more is expected. Both calls append to the same
    // vector, and the expectation after them has the listeners from both datagrams in order.
    EXPECT_EQ(readSockDiagReply(first, 1, sockets), SockDiagReply::more);
    EXPECT_EQ(readSockDiagReply(last, 1, sockets), SockDiagReply::done);
    const auto six = loopback6(5173, 1000, 5174);
    EXPECT_EQ(sockets,
              (std::vector<ListeningTcpSocket>{socket4({127, 0, 0, 1}, 3000, 1000, 3001), six,
                                               socket4({127, 0, 0, 0}, 8000, 1000, 8001)}));

    struct Case {
        const char* name;
        std::vector<std::uint8_t> datagram;
    };
    // Each failure datagram starts empty and is filled below.
    std::vector<Case> failures{{"an error", {}}, {"a dump broken off", {}}, {"cut short", {}}};
    message(failures[0].datagram, NLMSG_ERROR, 1, &broken, sizeof broken);
    message(failures[1].datagram, NLMSG_DONE, 1, &broken, sizeof broken);
    listener(failures[2].datagram, 1, AF_INET, 1, 3000);
    // Dropping 8 bytes leaves the header claiming more than the datagram holds.
    failures[2].datagram.resize(failures[2].datagram.size() - 8);
    for (const auto& c : failures) {
        // A new vector for each case, so nothing carries over from one case to the next.
        std::vector<ListeningTcpSocket> none;
        EXPECT_EQ(readSockDiagReply(c.datagram, 1, none), SockDiagReply::failed) << c.name;
    }
}

} // namespace
} // namespace zelto
