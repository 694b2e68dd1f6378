// Reading processes from /proc: the stat line, terminal device numbers, and the live process.
#include "host/base/ProcessTable.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>

#include "host/base/OwnedFd.h"
#include "tests/support/TempDir.h"

namespace zelto {
namespace {

namespace PT = ProcessTable;

TEST(ProcessTableParse, StatusLines) {
    struct Case {
        std::string text;
        std::optional<PT::Status> expected;
    };
    const std::vector<Case> cases{
        {"4242 (bash) S 4000 4242 4242 34819 4242 4194560 ...",
         PT::Status{"bash", 'S', 4000, 34819}},
        // A name may hold spaces and parentheses: it ends at the last ")".
        {"7 (tmux: server) S 1 7 7 0 -1 ...", PT::Status{"tmux: server", 'S', 1, 0}},
        {"8 (a) (b) Z 3 0 0 0", PT::Status{"a) (b", 'Z', 3, 0}},
        // The flags after the terminal's group mark the kernel's own threads.
        {"2 (kthreadd) S 0 0 0 0 -1 2129984 0 0", PT::Status{"kthreadd", 'S', 0, 0, true}},
        {"77 (kworker/0:1-events) I 2 0 0 0 -1 69238880 0",
         PT::Status{"kworker/0:1-events", 'I', 2, 0, true}},
        {"9 (x) S 1 2 3", std::nullopt},       // cut short
        {"9 (x) S one 2 3 4 5", std::nullopt}, // parent not a number
        {"9 x S 1 2 3 4 5", std::nullopt},     // no name
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PT::parseStatus(c.text), c.expected) << c.text;
}

TEST(ProcessTableTerminal, DeviceNumbersAsNames) {
    // The kernel's encoding: major in bits 8-19, minor in bits 0-7 and 20-31.
    const auto device = [](unsigned major, unsigned minor) {
        return static_cast<std::uint32_t>((minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12));
    };
    struct Case {
        std::uint32_t device;
        std::string expected;
    };
    const std::vector<Case> cases{
        {device(136, 3), "pts/3"},    {device(136, 300), "pts/300"},
        {device(137, 44), "pts/300"}, // the older numbering over several majors
        {device(4, 2), "tty2"},       {device(4, 64), "ttyS0"},
        {device(4, 70), "ttyS6"},     {0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PT::terminalName(c.device, ::getpid()), c.expected) << c.device;
    // A device none of our standard descriptors shows has no name.
    EXPECT_EQ(PT::terminalName(device(250, 9), ::getpid()), "");
}

TEST(ProcessTableLive, ThisProcessAndItsSockets) {
    const auto self = static_cast<std::int32_t>(::getpid());
    const auto ids = PT::processIDs();
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_NE(std::find(ids.begin(), ids.end(), self), ids.end());

    const auto status = PT::status(self);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->parent, ::getppid());
    EXPECT_EQ(status->state, 'R');
    const auto arguments = PT::commandLine(self);
    ASSERT_TRUE(arguments);
    EXPECT_TRUE(arguments->ends_with('\0'));

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    OwnedFd a(pair[0]), b(pair[1]);
    const auto sockets = PT::socketDescriptors(self);
    const auto held = [&](int fd) {
        return std::any_of(sockets.begin(), sockets.end(), [&](const auto& entry) {
            return entry.first == fd && entry.second > 0;
        });
    };
    EXPECT_TRUE(held(a.get()));
    EXPECT_TRUE(held(b.get()));
    EXPECT_TRUE(std::is_sorted(sockets.begin(), sockets.end()));

    // A process that is gone reads as nothing.
    EXPECT_FALSE(PT::status(0x7ffffff0));
    EXPECT_FALSE(PT::commandLine(0x7ffffff0));
    EXPECT_TRUE(PT::socketDescriptors(0x7ffffff0).empty());
}

TEST(ProcessTableLive, AChildWhoseNameHoldsParenthesesAndBlanks) {
    // The longest name the kernel keeps, with the characters that could mislead a reader of the
    // line; the child waits to be read.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::prctl(PR_SET_NAME, "a) b (c) 1 2 3x");
        [[maybe_unused]] auto written = ::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    const auto status = PT::status(child);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->name, "a) b (c) 1 2 3x");
    EXPECT_EQ(status->parent, ::getpid());
    EXPECT_FALSE(PT::status(child)) << "reaped: gone";
}

// A real sleep started with about 1 MiB of arguments (16 of 64 KiB: each is at most 128 KiB).
TEST(ProcessTableLive, TheHeadOfAHugeCommandLineIsReadWithOneReadOfItsSize) {
    const std::string zeros(65536, '0');
    std::vector<std::string> words{"sleep", "30"};
    for (int i = 0; i < 16; ++i)
        words.push_back(zeros);
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execv("/bin/sleep", argv.data());
        ::_exit(127);
    }
    std::string whole;
    for (const auto& word : words)
        whole += word + '\0';
    // Until the child has become sleep, its command line is ours.
    std::optional<std::string> full;
    for (int i = 0; i < 500 && (!full || *full != whole); ++i) {
        ::usleep(10000);
        full = PT::commandLine(child);
    }
    ASSERT_EQ(full, whole);

    const struct {
        std::size_t buffer;
        bool cut;
    } cases[] = {{4097, true}, {2, true}, {whole.size() + 1, false}, {whole.size(), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.buffer);
        std::vector<char> buffer(c.buffer);
        const auto head = PT::commandLineHead(child, buffer);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->cut, c.cut);
        EXPECT_EQ(head->arguments, std::string_view(whole).substr(0, c.buffer - 1));
        EXPECT_EQ(head->arguments.data(), buffer.data()) << "read into the caller's buffer";
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::array<char, 64> buffer;
    EXPECT_FALSE(PT::commandLineHead(child, buffer)) << "gone";
    const auto self = PT::commandLineHead(::getpid(), buffer);
    ASSERT_TRUE(self);
    EXPECT_TRUE(PT::commandLine(::getpid())->starts_with(self->arguments));
}

// A folder laid out as /proc: one folder per process id, each with its stat line.
void writeStatus(const std::filesystem::path& folder, const std::string& line) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "stat") << line << '\n';
}

TEST(UserProcessScanTest, KernelThreadsAreReadOnceAndARenewedIDAgain) {
    const test::TempDir root("zelto-proc");
    const std::string user = " (sh) S 1 100 100 34817 100 4194560 0 0";
    const std::string kernel = " (kworker/0:1) I 2 0 0 0 -1 69238880 0 0";
    writeStatus(root.path() / "100", "100" + user);
    writeStatus(root.path() / "200", "200" + kernel);
    writeStatus(root.path() / "sys", "not a process");
    PT::UserProcessScan scan(root.path());
    const auto pass = [&] {
        std::vector<std::pair<std::int32_t, std::string>> seen;
        scan.forEach([&](std::int32_t pid, const PT::Status& status) {
            EXPECT_FALSE(status.kernelThread);
            seen.emplace_back(pid, status.name);
        });
        return seen;
    };
    using Seen = std::vector<std::pair<std::int32_t, std::string>>;

    EXPECT_EQ(pass(), (Seen{{100, "sh"}}));
    EXPECT_EQ(scan.statusesRead(), 2u);
    // The kernel thread is known by its folder from now on; the process is read every pass.
    EXPECT_EQ(pass(), (Seen{{100, "sh"}}));
    EXPECT_EQ(scan.statusesRead(), 1u);
    writeStatus(root.path() / "200", "200" + user);
    EXPECT_EQ(pass(), (Seen{{100, "sh"}})) << "the same folder is the same kernel thread";

    // The id handed to a new process: a new folder, made while the old one is still there, as
    // the kernel makes a new one for every process.
    writeStatus(root.path() / "200.new", "200 (claude) S 100 200 100 34817 200 4194560 0 0");
    std::filesystem::rename(root.path() / "200", root.path() / "200.old");
    std::filesystem::rename(root.path() / "200.new", root.path() / "200");
    std::filesystem::remove_all(root.path() / "200.old");
    EXPECT_EQ(pass(), (Seen{{100, "sh"}, {200, "claude"}}));
    EXPECT_EQ(scan.statusesRead(), 2u);

    // Processes that end are left out; an id that comes back as a kernel thread is one again.
    std::filesystem::remove_all(root.path() / "100");
    std::filesystem::remove_all(root.path() / "200");
    writeStatus(root.path() / "200", "200" + kernel);
    EXPECT_EQ(pass(), Seen{});
    EXPECT_EQ(pass(), Seen{});
    EXPECT_EQ(scan.statusesRead(), 0u);
}

TEST(UserProcessScanTest, TheLiveTableWithoutTheKernelsThreads) {
    const auto self = static_cast<std::int32_t>(::getpid());
    PT::UserProcessScan scan;
    for (int round = 0; round < 2; ++round) {
        std::vector<std::int32_t> seen;
        scan.forEach([&](std::int32_t pid, const PT::Status& status) {
            seen.push_back(pid);
            if (pid == self) {
                EXPECT_EQ(status, *PT::status(self));
            }
        });
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        EXPECT_NE(std::find(seen.begin(), seen.end(), self), seen.end());
        for (const auto pid : PT::processIDs()) {
            const auto status = PT::status(pid);
            if (status && status->kernelThread) {
                EXPECT_EQ(std::find(seen.begin(), seen.end(), pid), seen.end()) << pid;
            }
        }
    }
    // Where the kernel's threads can be seen (not in a namespace of its own), the second pass
    // reads them no more.
    const auto kthreadd = PT::status(2);
    if (kthreadd && kthreadd->kernelThread) {
        EXPECT_LT(scan.statusesRead(), PT::processIDs().size());
    }
}

} // namespace
} // namespace zelto
