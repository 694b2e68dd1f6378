// A datagram of the kernel's answer to a dump of listening TCP sockets, as any bytes may come: a
// message's length may run past the datagram or fall short of its header. Every socket read from
// it comes from a whole message of the dump asked for, an IPv4 address leaves the rest of the
// address empty, and the messages that follow a "done" are not read.
#include <linux/inet_diag.h>
#include <linux/netlink.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "host/base/ListeningTcpSockets.h"

using namespace zelto;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "SockDiagReplyFuzz: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<ListeningTcpSocket> sockets;
    // The seeds are real answers to the dump numbered 1.
    const auto ending = readSockDiagReply(std::span(data, size), 1, sockets);
    if (sockets.size() > size / (NLMSG_HDRLEN + sizeof(inet_diag_msg)))
        fail("more sockets than whole messages in the datagram");
    for (const auto& socket : sockets)
        if (!socket.version6)
            for (std::size_t i = 4; i < socket.address.size(); ++i)
                if (socket.address[i] != 0)
                    fail("an IPv4 address with bytes beyond its four");
    std::vector<ListeningTcpSocket> again;
    if (readSockDiagReply(std::span(data, size), 1, again) != ending || again != sockets)
        fail("the same datagram reads otherwise");
    return 0;
}
