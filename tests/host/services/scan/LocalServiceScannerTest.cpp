// The service scanner: reading probe answers, probing real loopback servers, publishing only
// changes, and a live scan with lsof.
#include "host/services/scan/LocalServiceScanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "host/services/scan/HTTPProbe.h"
#include "tests/support/CallRecorder.h"
#include "tests/support/LoopbackBackend.h"

namespace zelto {
namespace {

using State = ProbeResponseReader::State;

// Each case feeds its reads in order and marks only the last one as the end of the stream when
// endsStream is set. The cases cover bodies delimited by Content-Length, by chunks (the extension
// ";x=y" is ignored) or by the close. A 100 interim answer is skipped. Anything cut short or
// otherwise shaped is notHTTP, while an unfinished answer on a stream that is still open stays
// needMore.
TEST(ProbeResponseReaderTest, Table) {
    struct Case {
        const char* name;
        std::vector<std::string> reads; // the last read comes with the end of the stream
        // Whether the last read arrives together with the end of the stream.
        bool endsStream;
        State expected;
        std::string body;
    } cases[] = {
        {"content length",
         {"HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nhello"},
         false,
         State::answered,
         "hello"},
        {"content length in pieces",
         {"HTTP/1.0 200 OK\r\ncontent-length: 4\r", "\n\r\nab", "cd"},
         false,
         State::answered,
         "abcd"},
        {"chunked",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
          "2;x=y\r\nde\r\n0\r\n\r\n"},
         false,
         State::answered,
         "abcde"},
        {"until the end",
         {"HTTP/1.1 500 Oops\r\n\r\nsome", " body"},
         true,
         State::answered,
         "some body"},
        {"no body for 204", {"HTTP/1.1 204 No Content\r\n\r\n"}, false, State::answered, ""},
        {"interim answer first",
         {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 301 Moved\r\n"
          "Location: /x\r\nContent-Length: 0\r\n\r\n"},
         false,
         State::answered,
         ""},
        {"not HTTP", {"SSH-2.0-OpenSSH_9.2\r\n"}, false, State::notHTTP, ""},
        {"bad status", {"HTTP/1.1 abc\r\n\r\n"}, false, State::notHTTP, ""},
        {"cut body",
         {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
         true,
         State::notHTTP,
         ""},
        {"cut head", {"HTTP/1.1 200 OK\r\n"}, true, State::notHTTP, ""},
        {"nothing at all", {""}, true, State::notHTTP, ""},
        {"head without end",
         {"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'x')},
         false,
         State::notHTTP,
         ""},
        {"waiting for more",
         {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
         false,
         State::needMore,
         ""},
    };
    for (const auto& c : cases) {
        ProbeResponseReader reader;
        State state = State::needMore;
        for (std::size_t i = 0; i < c.reads.size(); ++i)
            state = reader.feed(c.reads[i], c.endsStream && i + 1 == c.reads.size());
        EXPECT_EQ(state, c.expected) << c.name;
        // body() is compared only for answered cases; for the others the table's body is empty and
        // unused.
        if (state == State::answered) {
            EXPECT_EQ(reader.body(), c.body) << c.name;
        }
    }
    // A large body is judged by its first 64 KiB.
    ProbeResponseReader big;
    EXPECT_EQ(big.feed("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", false),
              State::needMore);
    // The head declares 1000000 body bytes, yet the reader answers as soon as kBodyLimit of the
    // 70000 sent bytes are in, and body() keeps exactly kBodyLimit of them.
    EXPECT_EQ(big.feed(std::string(70000, 'a'), false), State::answered);
    EXPECT_EQ(big.body().size(), ProbeResponseReader::kBodyLimit);
}

// A server that reads the request head, answers with `response` and closes.
test::LoopbackBackend::Handler answering(std::string response) {
    // Shutting down the write side lets the scanner see the end of the stream after the answer,
    // which a body read until the close depends on.
    return [response](int fd) {
        test::readUntil(fd, "\r\n\r\n");
        test::sendAll(fd, response);
        ::shutdown(fd, SHUT_WR);
    };
}

// Builds a complete HTTP/1.1 answer whose Content-Length is the body's byte count: page("200 OK",
// "ab") carries Content-Length: 2.
std::string page(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// listeners and published are reached both by the test and by the scanner's callbacks, so each
// access takes mutex; changes counts the publications.
struct LocalServiceScannerTest : ::testing::Test {
    std::vector<ServiceListener> listeners;
    std::mutex mutex;
    test::CallRecorder changes;
    std::vector<std::vector<ServiceDescriptor>> published;

    std::shared_ptr<LocalServiceScanner> makeScanner(std::set<std::uint16_t> ownPorts = {}) {
        LocalServiceScanner::Options options;
        options.listListeners = [this] {
            std::lock_guard lock(mutex);
            return listeners;
        };
        options.ownPorts = std::move(ownPorts);
        // A short probe timeout keeps the server that never answers from stretching the scan.
        options.probeTimeout = std::chrono::milliseconds(500);
        return std::make_shared<LocalServiceScanner>(
            [this](const std::vector<ServiceDescriptor>& list) {
                {
                    std::lock_guard lock(mutex);
                    published.push_back(list);
                }
                // The list is pushed to published before the change is recorded, so a count seen
                // by the test always has its list stored.
                changes.record("change");
            },
            options);
    }

    // Starts a scan and blocks until its completion callback runs; after 20 seconds the ASSERT
    // fails the test, although it returns only from this helper.
    void scanOnce(LocalServiceScanner& scanner) {
        std::promise<void> done;
        scanner.scanNow([&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }

    // Replaces what listListeners hands to the next scan.
    void setListeners(std::vector<ServiceListener> rows) {
        std::lock_guard lock(mutex);
        listeners = std::move(rows);
    }
};

// Of eight listeners, only the four that answer in HTTP are listed. The title is trimmed out of a
// tag that has attributes, and a 500 or a 302 counts as HTTP without the redirect being followed.
// A title that is not UTF-8 is left out. The SSH banner, the server that never answers, the closed
// port and the scanner's own port all drop out.
TEST_F(LocalServiceScannerTest, ListsPortsThatAnswerHTTPSortedWithTitles) {
    test::LoopbackBackend notFound(
        answering(page("404 Not Found", "<TITLE a=1> Missing\n</TITLE>")));
    test::LoopbackBackend error(answering(page("500 Internal Server Error", "no title here")));
    test::LoopbackBackend notUtf8(answering(page("200 OK", "<title>caf\xE9</title>")));
    test::LoopbackBackend redirect(answering(
        "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nContent-Length: 0\r\n\r\n"));
    test::LoopbackBackend ssh(answering("SSH-2.0-OpenSSH_9.2\r\n"));
    test::LoopbackBackend silent([](int fd) { test::waitForClose(fd); });
    test::LoopbackBackend own(answering(page("200 OK", "<title>host</title>")));
    int closedPort;
    {
        // gone closes its socket when the block ends, leaving closedPort with nothing listening.
        test::LoopbackBackend gone([](int) {});
        closedPort = gone.port();
    }
    setListeners({
        {notFound.port(), "node", 11, true},
        {error.port(), "ruby", 12, false},
        {notUtf8.port(), "php", 13, true},
        {redirect.port(), "go", 14, true},
        {ssh.port(), "sshd", 15, false},
        {silent.port(), "mute", 16, true},
        {own.port(), "zelto-host", 17, false},
        {static_cast<std::uint16_t>(closedPort), "gone", 18, true},
    });
    auto scanner = makeScanner({own.port()});
    scanOnce(*scanner);

    std::vector<ServiceDescriptor> expected = {
        {notFound.port(), "node", 11, "Missing", true},
        {error.port(), "ruby", 12, std::nullopt, false},
        {notUtf8.port(), "php", 13, std::nullopt, true},
        {redirect.port(), "go", 14, std::nullopt, true},
    };
    // Backend ports are chosen by the kernel, so the expectation is sorted by port, the order
    // services() keeps.
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return a.port < b.port; });
    EXPECT_EQ(scanner->services(), expected);
    // A single publication, for the scan that went from no services to four.
    ASSERT_EQ(changes.count(), 1u);
    EXPECT_EQ(published.at(0), expected);
    // A port in ownPorts is never even connected to.
    EXPECT_EQ(own.accepted(), 0);
}

// Each step changes one field (title, pid, process name) or removes the listener. Two scans per
// step raise the count by exactly one, so a scan whose result matches the last one publishes
// nothing.
TEST_F(LocalServiceScannerTest, PublishesOnlyChanges) {
    std::atomic<int> version{0};
    // The title follows version, which is read on each request, so the "title" step changes only
    // the page.
    test::LoopbackBackend server([&](int fd) {
        test::readUntil(fd, "\r\n\r\n");
        test::sendAll(fd, page("200 OK", "<title>v" + std::to_string(version.load()) + "</title>"));
        ::shutdown(fd, SHUT_WR);
    });
    auto scanner = makeScanner();
    scanOnce(*scanner); // nothing listens: empty stays empty
    EXPECT_EQ(changes.count(), 0u);

    setListeners({{server.port(), "srv", 1, true}});
    scanOnce(*scanner);
    // The repeat finds the same list and publishes nothing, leaving the count at 1.
    scanOnce(*scanner);
    EXPECT_EQ(changes.count(), 1u);
    struct Step {
        const char* name;
        std::function<void()> change;
    } steps[] = {
        {"title", [&] { version = 1; }},
        {"pid",
         [&] {
             setListeners({{server.port(), "srv", 2, true}});
         }},
        {"process name",
         [&] {
             setListeners({{server.port(), "srv2", 2, true}});
         }},
        {"gone", [&] { setListeners({}); }},
    };
    std::size_t expected = 1;
    for (const auto& step : steps) {
        step.change();
        scanOnce(*scanner);
        scanOnce(*scanner);
        EXPECT_EQ(changes.count(), ++expected) << step.name;
    }
    // Losing the last service is a change too, and it is published as an empty list.
    EXPECT_TRUE(scanner->services().empty());
    EXPECT_TRUE(published.back().empty());
}

// Twelve servers answering at the same time; every one must be probed within a single scan, and
// the list must still be sorted by port.
TEST_F(LocalServiceScannerTest, ManyPortsAreAllProbed) {
    std::vector<std::unique_ptr<test::LoopbackBackend>> servers;
    std::vector<ServiceListener> rows;
    for (int i = 0; i < 12; ++i) {
        servers.push_back(std::make_unique<test::LoopbackBackend>(
            answering(page("200 OK", "<title>s" + std::to_string(i) + "</title>"))));
        rows.push_back({servers.back()->port(), "s", i, true});
    }
    setListeners(rows);
    auto scanner = makeScanner();
    scanOnce(*scanner);
    const auto list = scanner->services();
    ASSERT_EQ(list.size(), 12u);
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                               [](const auto& a, const auto& b) { return a.port < b.port; }));
}

// Runs a real python3 web server and a scan with default options, which must then find the server
// by its port, with its title and process.
TEST(LiveServiceScanTest, FindsAPythonWebServerWithItsTitle) {
    if (!std::filesystem::exists("/usr/bin/lsof"))
        GTEST_SKIP() << "lsof is not installed";
    // The server takes a free port itself and says which: a port found free beforehand can be
    // taken by any other socket before the server binds it.
    const auto folder =
        std::filesystem::temp_directory_path() / ("zelto-scan-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    int out[2];
    // O_CLOEXEC keeps the pipe out of other children; dup2 makes a copy without that flag on the
    // child's standard output, so python3 still writes its banner there.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Exit codes 126 and 127 tell a failed setup apart from a failed exec in the child's exit
        // status.
        if (::chdir(folder.c_str()) != 0 || ::dup2(out[1], STDOUT_FILENO) < 0)
            ::_exit(126);
        ::execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    ASSERT_GT(child, 0);
    // "Serving HTTP on 127.0.0.1 port 40393 (http://127.0.0.1:40393/) ...", once it listens.
    std::uint16_t port = 0;
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // poll waits up to 100 ms at a time until the 30-second deadline; a read of 0 or an error
    // means the server has ended.
    while (port == 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{out[0], POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0)
            continue;
        char chunk[256];
        const auto n = ::read(out[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        said.append(chunk, static_cast<std::size_t>(n));
        // A port is taken only once a newline follows " port ", so its digits are complete;
        // substr(at + 6) starts right after " port ", and stoi stops at the space after the
        // number, giving 40393 in the example above.
        if (const auto at = said.find(" port ");
            at != std::string::npos && said.find('\n', at) != std::string::npos)
            port = static_cast<std::uint16_t>(std::stoi(said.substr(at + 6)));
    }
    // The pipe stays open while the server runs: a write to a closed one would end it.
    const auto stopServer = [&] {
        ::kill(child, SIGTERM);
        ::waitpid(child, nullptr, 0);
        ::close(out[0]);
        std::filesystem::remove_all(folder);
    };
    if (port == 0) {
        // Cleanup runs before FAIL, which returns from the test.
        stopServer();
        FAIL() << "the web server did not say it listens: " << said;
    }
    LocalServiceScanner::Options options;
    // There is no change callback; services() is read once the scan's completion has run.
    auto scanner = std::make_shared<LocalServiceScanner>(nullptr, options);
    std::promise<void> done;
    scanner->scanNow([&] { done.set_value(); });
    done.get_future().wait();
    const auto list = scanner->services();
    // The list is taken before the server stops, so stopping it cannot change what was found.
    stopServer();

    const auto it =
        std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.port == port; });
    ASSERT_NE(it, list.end()) << "the scan did not list port " << port;
    EXPECT_TRUE(it->loopbackOnly);
    EXPECT_EQ(it->title, "Directory listing for /");
    EXPECT_TRUE(it->processName.starts_with("python")) << it->processName;
    EXPECT_GT(it->pid, 0);
}

} // namespace
} // namespace zelto
