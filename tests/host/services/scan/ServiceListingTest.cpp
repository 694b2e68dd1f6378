// Reading the listening sockets (from /proc, and lsof's listing they are checked against) and
// page titles.
#include "host/services/scan/ServiceListing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "host/base/FileText.h"
#include "host/base/OwnedFd.h"
#include "host/base/ProcessRunner.h"
#include "tests/support/Eventually.h"
#include "tests/support/ToolOutputReading.h"

namespace zelto {
namespace {

// The heading line lsof prints above its rows.
const std::string kHeading = "COMMAND     PID USER   FD   TYPE DEVICE SIZE/OFF NODE NAME\n";

// One lsof row for a TCP listener, with the address and port in the NAME column before "(LISTEN)".
std::string row(const std::string& command, const std::string& pid, const std::string& name) {
    return command + "  " + pid + " me   12u  IPv4 0x1234      0t0  TCP " + name + " (LISTEN)\n";
}

// A loopback address counts as loopback-only and a wildcard as every address; any other address is
// dropped. On one port, a wildcard beats loopback in either order, with the first wildcard row and
// the last loopback row winning. The first line is always skipped. Rows with a missing, signed,
// non-decimal or too large port, or with another address, are skipped. A pid that is not a number
// becomes 0, and output that is not UTF-8 gives nothing.
TEST(LsofListenersTest, Table) {
    struct Case {
        const char* name;
        std::string output;
        std::vector<ServiceListener> expected;
    } cases[] = {
        {"loopback, wildcard and another address",
         kHeading + row("node", "501", "127.0.0.1:3000") + row("python3", "502", "*:8000") +
             row("java", "503", "192.168.1.20:9000"),
         {{3000, "node", 501, true}, {8000, "python3", 502, false}}},
        {"wildcard after loopback on one port",
         kHeading + row("vite", "7", "[::1]:5173") + row("vite", "7", "*:5173"),
         {{5173, "vite", 7, false}}},
        {"wildcard before loopback on one port",
         kHeading + row("vite", "7", "*:5173") + row("vite", "8", "[::1]:5173"),
         {{5173, "vite", 7, false}}},
        {"first wildcard wins, last loopback wins",
         kHeading + row("a", "1", "[::]:80") + row("b", "2", "0.0.0.0:80") +
             row("c", "3", "localhost:81") + row("d", "4", "127.0.0.1:81"),
         {{80, "a", 1, false}, {81, "d", 4, true}}},
        {"the heading is skipped even when it looks like a row",
         row("first", "1", "*:1") + row("second", "2", "*:2"),
         {{2, "second", 2, false}}},
        {"unreadable rows are skipped",
         kHeading + "short line *:1\n" + row("x", "1", "127.0.0.1") + row("x", "1", "*:") +
             row("x", "1", "*:70000") + row("x", "1", "*:+80") + row("x", "1", "*:8a") +
             row("x", "1", "[fe80::1]:99") + "\n\n" + row("ok", "9", "*:7"),
         {{7, "ok", 9, false}}},
        {"a pid that is no number is 0",
         kHeading + row("odd", "12x", "*:9"),
         {{9, "odd", 0, false}}},
        {"IPv6 loopback in brackets",
         kHeading + row("srv", "1", "[::1]:4000"),
         {{4000, "srv", 1, true}}},
        {"output that is not UTF-8", kHeading + row("bad\xFF", "1", "*:9"), {}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ToolOutput::parseLsofListeners(c.output), c.expected) << c.name;
}

// line builds one row of a kernel TCP table: "0A" in the state column marks a listening socket and
// "01" an established one, and the inode column holds the last argument.
TEST(ProcListenersTest, KernelTables) {
    const std::string heading = "  sl  local_address rem_address   st tx_queue rx_queue tr "
                                "tm->when retrnsmt   uid  timeout inode\n";
    const auto line = [](const std::string& local, const std::string& state,
                         const std::string& inode) {
        return "   0: " + local + " 00000000:0000 " + state +
               " 00000000:00000000 00:00000000 00000000  1000        0 " + inode +
               " 1 0000000000000000 100 0 0 10 0\n";
    };
    // Addresses are words of the kernel's memory, each printed as a number: 127.0.0.1 is
    // 0100007F on a little-endian machine.
    const auto word = [](std::uint32_t networkOrder) {
        char text[9];
        std::snprintf(text, sizeof text, "%08X", networkOrder);
        return std::string(text);
    };
    // word(htonl(...)) prints the address as the kernel does, as one 32-bit number in this
    // machine's byte order.
    const std::string v4Loopback = word(htonl(INADDR_LOOPBACK));
    const std::string v4Other = word(htonl(0xC0A80114)); // 192.168.1.20
    // Three zero words followed by a word holding 1 make ::1.
    const std::string v6Loopback = std::string(24, '0') + word(htonl(1));
    const std::string v6Any(32, '0');

    const std::string table4 = heading + line(v4Loopback + ":0BB8", "0A", "101") +
                               line("00000000:1F40", "0A", "102") +
                               line(v4Other + ":2328", "0A", "103") +    // another address
                               line(v4Loopback + ":0BB9", "01", "104") + // established
                               "garbage\n" + line(v4Loopback + ":ZZ", "0A", "105");
    EXPECT_EQ(parseListeningSockets(table4, false),
              (std::vector<ListeningSocket>{{101, 3000, true}, {102, 8000, false}}));
    // 1435 is 5173 and 1F90 is 8080; the mapped loopback row on port 80 is dropped.
    const std::string table6 = heading + line(v6Loopback + ":1435", "0A", "201") +
                               line(v6Any + ":1F90", "0A", "202") +
                               // ::ffff:127.0.0.1, as lsof shows it, is neither
                               line("0000000000000000FFFF0000" + v4Loopback + ":0050", "0A", "203");
    EXPECT_EQ(parseListeningSockets(table6, true),
              (std::vector<ListeningSocket>{{201, 5173, true}, {202, 8080, false}}));
    // A table read with the wrong width gives nothing.
    EXPECT_TRUE(parseListeningSockets(table6, false).empty());
}

// Names are escaped and cut to nine characters of output without splitting an escape. A space
// becomes \x20, a tab \t, high bytes lowercase \x escapes, and control bytes caret forms such as
// ^A and ^?. After "\xc3\xa9" the next escape would reach 12 characters, so that name stops at 8.
TEST(ProcListenersTest, NamesAsLsofShowsThem) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"python3", "python3"},
        {"test_host_servi", "test_host"},
        {"tmux: server", "tmux:\\x20"},
        {"ab\tcdefghijkl", "ab\\tcdefg"},
        {"\xC3\xA9\xE2\x9C\x93name", "\\xc3\\xa9"},
        {std::string("a\x01\x7f"), "a^A^?"},
        {"", ""},
    };
    for (const auto& [name, listed] : cases)
        EXPECT_EQ(listedProcessName(name), listed) << name;
}

// Holders sorted by pid give rows in lsof's order: a 3000 loopback, a 5173 wildcard, b 5173
// wildcard, b 5173 loopback, c 3000 loopback. The first wildcard row makes a the 5173 entry and
// the last loopback row makes c the 3000 entry. Socket 6 on 9000 has no holder, so 9000 is not
// listed, and inode 99 matches no socket.
TEST(ProcListenersTest, OnePerPortAsLsofChooses) {
    const std::vector<ListeningSocket> sockets{{1, 3000, true},  {2, 3000, true},
                                               {3, 5173, true},  {4, 5173, false},
                                               {5, 5173, false}, {6, 9000, false}};
    // Holders in process id order; socket 6 is held by nobody this process may see.
    const std::vector<SocketHolder> holders{
        {10, "a", {1, 5}}, {11, "b", {4, 3}}, {12, "c", {2, 99}}};
    EXPECT_EQ(listenersFrom(sockets, holders),
              (std::vector<ServiceListener>{{3000, "c", 12, true}, {5173, "a", 10, false}}));
    EXPECT_TRUE(listenersFrom(sockets, {}).empty());
}

// Returns a listening TCP socket bound to address and port, or an invalid OwnedFd if binding or
// listening fails. Port 0 lets the kernel choose, and with v6Only false an IPv6 socket on "::"
// also takes IPv4, so it listens on every address.
OwnedFd listener(int family, const char* address, std::uint16_t port, bool v6Only = true) {
    OwnedFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6) {
        const int only = v6Only ? 1 : 0;
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &a.sin6_addr);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return OwnedFd(-1);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return OwnedFd(-1);
    }
    if (::listen(fd.get(), 4) != 0)
        return OwnedFd(-1);
    return fd;
}

// Reads back the bound port, whichever family the socket has.
std::uint16_t portOf(const OwnedFd& fd) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// Lists the same sockets through lsof and through readListeners, keeping only the ports made here,
// then requires equal rows and checks which holder each port gets.
TEST(ProcListenersTest, ReadsWhatLsofListsOfTheSameSockets) {
    if (!std::filesystem::exists("/usr/bin/lsof"))
        GTEST_SKIP() << "lsof is not installed";
    // Loopback on both families, every address, one other loopback address (never listed), and
    // one port with a socket on every address beside a loopback one.
    auto v4 = listener(AF_INET, "127.0.0.1", 0);
    auto v6 = listener(AF_INET6, "::1", 0);
    auto any = listener(AF_INET6, "::", 0, false);
    auto other = listener(AF_INET, "127.0.0.2", 0);
    auto shared = listener(AF_INET, "127.0.0.1", 0);
    ASSERT_TRUE(v4 && v6 && any && other && shared);
    // A v6-only "::" socket on shared's port gives that port a socket on every address beside its
    // loopback one, so the port is listed as not loopback-only.
    auto sharedAny = listener(AF_INET6, "::", portOf(shared));
    ASSERT_TRUE(sharedAny);
    // A child of another name holds the same sockets: two holders of each.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child is forked after the sockets exist, so it holds copies of all of them.
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_NAME, "srv worker");
        // The write tells the parent the name is set; the child then waits in pause until it is
        // killed.
        char c = 1;
        (void)!::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    (void)!::read(ready[0], &c, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    // Waits until the kernel shows the child's comm, so both listings can see the child.
    ASSERT_TRUE(test::eventually(
        [&] { return std::filesystem::exists("/proc/" + std::to_string(child) + "/comm"); }));

    // other's port is included, so its absence from both listings is checked as well.
    const std::set<std::uint16_t> ports{portOf(v4), portOf(v6), portOf(any), portOf(other),
                                        portOf(shared)};
    const auto ours = [&](std::vector<ServiceListener> rows) {
        std::erase_if(rows, [&](const auto& row) { return !ports.contains(row.port); });
        return rows;
    };
    const auto fromLsof = ours(ToolOutput::parseLsofListeners(
        ProcessRunner::run(ProcessRequest{.argv = {"lsof", "-nP", "-iTCP", "-sTCP:LISTEN"}})
            .standardOutput));
    const auto fromProc = ours(readListeners());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    EXPECT_EQ(fromProc, fromLsof);
    const auto self = static_cast<std::int32_t>(::getpid());
    // The kernel keeps at most 15 characters of a process name, so the expected name is the
    // program's short name cut there, then escaped as lsof shows it.
    const auto name = listedProcessName(std::string(::program_invocation_short_name).substr(0, 15));
    std::vector<ServiceListener> expected{
        {portOf(v4), "srv\\x20wo", child, true}, // the last loopback holder
        {portOf(v6), "srv\\x20wo", child, true},
        {portOf(any), name, self, false}, // the first holder of a socket on every address
        {portOf(shared), name, self, false},
    };
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return a.port < b.port; });
    // Holders go in process id order, so when the child's id is lower the parent is the last
    // loopback holder and takes those rows.
    if (child < self)
        for (auto& row : expected)
            if (row.loopbackOnly)
                row = {row.port, name, self, true};
    EXPECT_EQ(fromProc, expected);
    // Ports left out are not looked for.
    EXPECT_TRUE(ours(readListeners(ports)).empty());
}

// The socket's inode, the number that appears in the kernel tables' inode column.
std::uint64_t inodeOf(const OwnedFd& fd) {
    struct stat info {};
    ::fstat(fd.get(), &info);
    return info.st_ino;
}

// For each family, the kernel's netlink answer, the parsed table and listeningSockets must list
// the same sockets. client and accepted are an established pair on v4's port and never appear, and
// neither does the socket on 127.0.0.2.
TEST(ProcListenersTest, TheKernelsAnswerListsWhatItsTablesList) {
    // Loopback on both families, every address, one other loopback address (never listed), and
    // a connection established on a listed port, both ends (never listed either).
    auto v4 = listener(AF_INET, "127.0.0.1", 0);
    auto v6 = listener(AF_INET6, "::1", 0);
    auto any = listener(AF_INET6, "::", 0, false);
    auto other = listener(AF_INET, "127.0.0.2", 0);
    ASSERT_TRUE(v4 && v6 && any && other);
    OwnedFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(portOf(v4));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    OwnedFd accepted(::accept4(v4.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);

    const std::set<std::uint64_t> inodes{inodeOf(v4),    inodeOf(v6),     inodeOf(any),
                                         inodeOf(other), inodeOf(client), inodeOf(accepted)};
    // Keeps only this test's sockets, sorted by inode, since the sources need not list them in the
    // same order.
    const auto ours = [&](std::vector<ListeningSocket> sockets) {
        std::erase_if(sockets, [&](const auto& s) { return !inodes.contains(s.inode); });
        std::sort(sockets.begin(), sockets.end(),
                  [](const auto& a, const auto& b) { return a.inode < b.inode; });
        return sockets;
    };
    const auto byInode = [](std::vector<ListeningSocket> sockets) {
        std::sort(sockets.begin(), sockets.end(),
                  [](const auto& a, const auto& b) { return a.inode < b.inode; });
        return sockets;
    };
    struct Case {
        bool version6;
        const char* table;
        std::vector<ListeningSocket> expected;
    };
    // The v6 expectation is sorted by inode as well, to match what ours returns.
    const std::vector<Case> cases{
        {false, "/proc/net/tcp", {{inodeOf(v4), portOf(v4), true}}},
        {true, "/proc/net/tcp6",
         byInode({{inodeOf(v6), portOf(v6), true}, {inodeOf(any), portOf(any), false}})},
    };
    for (const auto& c : cases) {
        const auto queried = queryListeningSockets(c.version6);
        // An empty optional means the query was refused, and the test stops there.
        if (!queried)
            GTEST_SKIP() << "socket diagnostics are refused here";
        const auto fromTable = ours(parseListeningSockets(readFileText(c.table), c.version6));
        EXPECT_EQ(ours(*queried), fromTable) << c.table;
        EXPECT_EQ(fromTable, c.expected) << c.table;
        // listeningSockets must give the same sockets as both other sources.
        EXPECT_EQ(ours(listeningSockets(c.version6)), c.expected) << c.table;
    }
}

// A child that cannot open netlink sockets must still find v4's socket through listeningSockets,
// which then reads the tables.
TEST(ProcListenersTest, WhereNetlinkIsRefusedTheTablesAreRead) {
    auto v4 = listener(AF_INET, "127.0.0.1", 0);
    ASSERT_TRUE(v4);
    const ListeningSocket expected{inodeOf(v4), portOf(v4), true};
    // A child in a sandbox that refuses netlink sockets, as some container runtimes do.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The filter loads the system call number; for socket it loads the first argument and
        // returns EPERM when that is AF_NETLINK. Every other call, and socket for any other
        // family, is allowed.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // Without privileges, the kernel accepts a seccomp filter only after PR_SET_NO_NEW_PRIVS.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(2);
        if (queryListeningSockets(false))
            ::_exit(3); // not refused
        // The result travels back in the exit status: 0 only when v4's socket is among the listed
        // ones.
        const auto listed = listeningSockets(false);
        ::_exit(std::find(listed.begin(), listed.end(), expected) != listed.end() ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no sandbox, 3: netlink answered, 4: not listed";
}

// Tag names match in any case and may carry attributes, surrounding whitespace is trimmed, and
// entities are left as they are. The first title is kept. An empty or blank title, one that holds
// a tag, or one never closed gives none. Of two openings before one close, the later one counts.
TEST(PageTitleTest, Table) {
    struct Case {
        std::string html;
        std::optional<std::string> title;
    } cases[] = {
        {"<html><head><TITLE lang=\"en\">  My App\n </TITLE></head>", "My App"},
        {"<title>Vite + React</title>", "Vite + React"},
        {"<title>a &amp; b</title>", "a &amp; b"},
        {"<html><body>no title</body></html>", std::nullopt},
        {"<title></title>", std::nullopt},
        {"<title> \n\t </title>", std::nullopt},
        {"<title>a <b>bold</b></title>", std::nullopt},
        {"<title>first</title><title>second</title>", "first"},
        {"<title>broken<title>second</title>", "second"},
        {"<titlex>prefix tag</titlex></title>", std::nullopt},
        {"<titles>prefix tag</title>", "prefix tag"},
        {"<title data-x='<'>odd</title>", "odd"},
        {"<title>unterminated", std::nullopt},
        {"<title", std::nullopt},
        {"<tItLe>Mixed</TiTlE>", "Mixed"},
        {"<title>\xC3\xA9t\xC3\xA9\xE2\x80\x83</title>", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(extractPageTitle(c.html), c.title) << c.html;
    // A very long title is no problem for the scan.
    const std::string longTitle(1 << 20, 'x');
    // A title of 1 MiB comes back whole.
    EXPECT_EQ(extractPageTitle("<title>" + longTitle + "</title>"), longTitle);
}

} // namespace
} // namespace zelto
