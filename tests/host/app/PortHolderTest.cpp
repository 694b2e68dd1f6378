#include "host/app/PortHolder.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/base/FileText.h"

namespace zelto {
namespace {

// Lines as the kernel writes them: port 47900 is BB1C, 47901 BB1D; state 0A listens, 01 is an
// established connection.
constexpr const char* kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:BB1D 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "555 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:BB1C 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1001        0 "
    "777 1 0000000000000000 100 0 0 10 0\n"
    "   2: 00000000:BB1C 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1002        0 "
    "999 1 0000000000000000 100 0 0 10 0\n";

TEST(PortHolder, ListenerFromTheKernelTable) {
    EXPECT_EQ(PortHolder::listenerIn(kTable, 47900), (PortListener{1002, 999}))
        << "the listener, not the connection on the same port";
    EXPECT_EQ(PortHolder::listenerIn(kTable, 47901), (PortListener{1000, 555}));
    EXPECT_EQ(PortHolder::listenerIn(kTable, 47902), std::nullopt);
    EXPECT_EQ(PortHolder::listenerIn("", 47900), std::nullopt);
    EXPECT_EQ(PortHolder::listenerIn("heading\n   0: garbage\n", 47900), std::nullopt);
}

TEST(PortHolder, WhoHoldsIt) {
    const PortListener mine{1000, 1};
    const PortListener theirs{1001, 1};
    const struct {
        std::optional<PortListener> listener;
        std::optional<std::string> program;
        PortUse expected;
    } rows[] = {
        {std::nullopt, std::nullopt, PortUse::free},
        {mine, "zelto-host", PortUse::thisUsersHost},
        {theirs, "zelto-host", PortUse::anotherUsersHost},
        {mine, "python3", PortUse::anotherProgram},
        // Another user's process cannot be looked into: whatever it is, it is not ours.
        {theirs, std::nullopt, PortUse::anotherProgram},
    };
    for (const auto& row : rows)
        EXPECT_EQ(PortHolder::classify(row.listener, 1000, row.program), row.expected)
            << row.program.value_or("?");
}

// A real listener of this test program is found as another program (it is not the host), and
// named with its process: it is this user's own, which needs no root to look into.
TEST(PortHolder, ALiveListenerOfThisProcess) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t size = sizeof(address);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const auto port = ntohs(address.sin6_port);
    EXPECT_EQ(PortHolder::current(port), PortUse::anotherProgram);
    const PortHolding held = PortHolder::holding(port);
    EXPECT_EQ(held.use, PortUse::anotherProgram);
    EXPECT_EQ(held.pid, ::getpid());
    std::string self = readFileTextIfReadable("/proc/self/comm").value_or("");
    while (!self.empty() && self.back() == '\n')
        self.pop_back();
    EXPECT_EQ(held.program, self);
    EXPECT_EQ(held.otherUser, std::nullopt) << "this user's own";
    ::close(fd);
    EXPECT_EQ(PortHolder::current(port), PortUse::free);
    EXPECT_EQ(PortHolder::holding(port), PortHolding{});
}

} // namespace
} // namespace zelto
