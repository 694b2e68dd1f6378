// The relay over real loopback sockets: a browser-side client, the relay, and recording backends.
#include "host/services/relay/LoopbackHTTPRelay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kit/base/Base64.h"
#include "kit/base/Uuid.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackBackend.h"
#include "tests/support/TempDir.h"

namespace zelto {
namespace {

// The byte-exact refusal for a missing or unknown token or a port outside the allowlist. A request
// with no token and no /p/ route also gets it, so the token is judged before the route.
const std::string k403 = "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// A socket that closes itself.
struct Socket {
    explicit Socket(int fd) : fd(fd) {}
    // A negative fd, from a failed connect or left by std::exchange(fd, -1), is not closed.
    ~Socket() {
        if (fd >= 0)
            ::close(fd);
    }
    // Not copyable, so exactly one Socket owns each descriptor and closes it once.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd;
};

// A backend that records each request (head and body by Content-Length) and answers it.
class RecordingBackend {
public:
    // The answer callback runs inside serve for every accepted connection, with the whole recorded
    // request. It may block, as the linger test's callback does, which holds the response back.
    explicit RecordingBackend(std::function<std::string(const std::string& request)> answer)
        : answer_(std::move(answer)), server_([this](int fd) { serve(fd); }) {}

    std::uint16_t port() const { return server_.port(); }
    int accepted() const { return server_.accepted(); }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Reads the head, then exactly the body its Content-Length names. It records the request,
    // answers, ends its own sending side, and then waits for the relay to close.
    void serve(int fd) {
        std::string request = test::readUntil(fd, "\r\n\r\n");
        const auto end = request.find("\r\n\r\n");
        if (end == std::string::npos)
            return;
        std::size_t length = 0;
        const auto at = request.find("Content-Length: ");
        // Content-Length counts only when it lies inside the head. 16 is the length of
        // "Content-Length: ", and stoul stops at the CR after the digits.
        if (at != std::string::npos && at < end)
            length = std::stoul(request.substr(at + 16));
        // Body bytes already read along with the head: if the read holds 100 bytes and the blank
        // line starts at 60, then 100 - 60 - 4 = 36 body bytes are in hand.
        const std::size_t have = request.size() - end - 4;
        if (have < length)
            request += test::readExactly(fd, length - have);
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        // Half-closing after the answer marks where the response ends for the relay. The backend
        // keeps its socket until the relay's side closes.
        test::sendAll(fd, answer_(request));
        ::shutdown(fd, SHUT_WR);
        test::waitForClose(fd);
    }

    std::function<std::string(const std::string&)> answer_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    // Declared last, so the server is destroyed before the mutex and the vector that serve
    // touches.
    test::LoopbackBackend server_;
};

class LoopbackHTTPRelayTest : public ::testing::Test {
protected:
    // Pairs one device in a fresh trust store. The base64 of the bytes addDevice returns is the
    // token requests present.
    void SetUp() override {
        store_ = std::make_shared<TrustStore>(temp_.path());
        token_ = base64Encode(store_->addDevice(Uuid::random(), "Phone"));
    }

    std::shared_ptr<LoopbackHTTPRelay> makeRelay(LoopbackHTTPRelay::Options options = {}) {
        // The relay's fixed kPort is replaced by 0. Tests read the port back through boundPort(),
        // and a port passed explicitly is kept.
        if (options.port == HTTPRelay::kPort)
            options.port = 0;
        auto relay = std::make_shared<LoopbackHTTPRelay>(
            store_,
            [this] {
                std::lock_guard lock(mutex_);
                return allowed_;
            },
            options);
        relay->start();
        return relay;
    }

    void allow(std::uint16_t port) {
        std::lock_guard lock(mutex_);
        allowed_.insert(port);
    }

    // Sends `request` to the relay and reads everything until the relay closes.
    std::string exchange(LoopbackHTTPRelay& relay, const std::string& request) {
        // readToEnd returns only once the relay closes, so every expected string is the whole of
        // what the client received.
        Socket s(test::connectLoopback(*relay.boundPort()));
        test::sendAll(s.fd, request);
        return test::readToEnd(s.fd);
    }

    // Holds the trust store's files. Declared before store_, so it outlives the store.
    test::TempDir temp_{"zelto-relay"};
    std::shared_ptr<TrustStore> store_;
    std::string token_;
    // Guards allowed_, which the relay reads from its own side through the callback while tests
    // change it.
    std::mutex mutex_;
    std::set<std::uint16_t> allowed_;
};

TEST_F(LoopbackHTTPRelayTest, RefusesWithExactBytesAndNeverReachesTheBackend) {
    RecordingBackend backend([](const std::string&) { return "HTTP/1.1 200 OK\r\n\r\n"; });
    auto relay = makeRelay();
    const std::string port = std::to_string(backend.port());
    // The cases show an order of checks. A missing token or an unlisted port is 403, and a request
    // line with no target is 400. An authenticated request outside /p/ is 404, and a head over its
    // size limit is 431 before its blank line ever arrives.
    struct Case {
        const char* name;
        std::string request;
        std::string response;
    } cases[] = {
        {"no token", "GET /p/" + port + "/ HTTP/1.1\r\nHost: x\r\n\r\n", k403},
        {"not in the allowlist",
         "GET /p/" + port + "/ HTTP/1.1\r\nX-Zelto-Token: " + token_ + "\r\n\r\n", k403},
        {"bad request line", "GET\r\n\r\n",
         "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"no /p/", "GET / HTTP/1.1\r\nX-Zelto-Token: " + token_ + "\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {"head too large", "GET /p/" + port + "/ HTTP/1.1\r\nX: " + std::string(70000, 'x'),
         "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
         "Content-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(exchange(*relay, c.request), c.response) << c.name;
    // No refusal opened a connection to the backend.
    EXPECT_EQ(backend.accepted(), 0);
}

// A token in the query is a login the relay answers itself: the cookie and a redirect to the
// address without the token, nothing to the backend. The cookie then carries the browser's
// requests, body and all, and never reaches the backend.
TEST_F(LoopbackHTTPRelayTest, ALoginIsAnsweredByTheRelayAndItsCookieCarriesTheNextRequests) {
    RecordingBackend backend([](const std::string&) {
        return std::string("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: "
                           "text/html\r\nContent-Length: 5\r\n\r\nhello");
    });
    allow(backend.port());
    auto relay = makeRelay();
    const std::string port = std::to_string(backend.port());
    std::string encoded;
    // Percent-encodes the token the way the cookie value carries it. Letters and digits stay, '+'
    // and '/' become %2B and %2F, and every other byte becomes %3D, which in base64 can only be
    // '='.
    for (char c : token_)
        encoded += std::isalnum(static_cast<unsigned char>(c)) ? std::string(1, c)
                                                               : (c == '+'   ? "%2B"
                                                                  : c == '/' ? "%2F"
                                                                             : "%3D");
    // The token rides in the query beside a=1. The relay answers this itself, even though the
    // request has a body and a Cookie.
    const std::string login =
        exchange(*relay, "POST /p/" + port + "/submit?zelto_token=" + token_ +
                             "&a=1 HTTP/1.1\r\nHost: mac:47901\r\nCookie: theme=dark\r\n"
                             "Content-Length: 9\r\n\r\nbody-byte");
    // The 303 points back at the same path with zelto_token cut from the query and a=1 kept. The
    // cookie covers every path, is HttpOnly and SameSite=Lax, and the redirect is marked not to be
    // stored.
    EXPECT_EQ(login, "HTTP/1.1 303 See Other\r\nLocation: /p/" + port +
                         "/submit?a=1\r\nSet-Cookie: zelto_token=" + encoded +
                         "; Path=/; HttpOnly; SameSite=Lax\r\nCache-Control: no-store\r\n"
                         "Connection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(backend.accepted(), 0);

    // The cookie alone authenticates the next connection, and never reaches the backend.
    const std::string response =
        exchange(*relay, "POST /p/" + port +
                             "/submit?a=1 HTTP/1.1\r\nHost: mac:47901\r\nCookie: "
                             "zelto_token=" +
                             encoded + "; theme=dark\r\nContent-Length: 9\r\n\r\nbody-byte");
    // The backend's keep-alive is dropped, and Connection: close follows the other headers.
    EXPECT_EQ(response, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: "
                        "5\r\nConnection: close\r\n\r\nhello");
    ASSERT_EQ(backend.requests().size(), 1u);
    // In the forwarded request, /p/<port> is stripped from the path and Host names the backend's
    // loopback address. The zelto_token cookie is cut out of the Cookie line, which keeps
    // theme=dark, and Connection: close comes last.
    EXPECT_EQ(backend.requests()[0], "POST /submit?a=1 HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                         "\r\nCookie: theme=dark\r\nContent-Length: "
                                         "9\r\nConnection: close\r\n\r\nbody-byte");
}

TEST_F(LoopbackHTTPRelayTest, LargeBodiesPassIntactBothWays) {
    // 8 MiB whose bytes change along the body, so a block lost or delivered out of place would not
    // compare equal.
    std::string download(8 << 20, '\0');
    for (std::size_t i = 0; i < download.size(); ++i)
        download[i] = static_cast<char>((i * 131) >> 3);
    // 3 MiB taken from 1 MiB in, so the upload does not start with the same bytes as the download.
    const std::string upload = download.substr(1 << 20, 3 << 20);
    RecordingBackend backend([&](const std::string&) {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(download.size()) +
               "\r\n\r\n" + download;
    });
    allow(backend.port());
    auto relay = makeRelay();
    const std::string response =
        exchange(*relay, "PUT /p/" + std::to_string(backend.port()) +
                             "/f HTTP/1.1\r\nX-Zelto-Token: " + token_ + "\r\nContent-Length: " +
                             std::to_string(upload.size()) + "\r\n\r\n" + upload);
    const auto end = response.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    // The message reports how many body bytes arrived, so a truncated transfer shows how far it
    // got.
    EXPECT_TRUE(response.compare(end + 4, std::string::npos, download) == 0)
        << "received " << response.size() - end - 4 << " of " << download.size() << " bytes";
    ASSERT_EQ(backend.requests().size(), 1u);
    const std::string request = backend.requests()[0];
    EXPECT_TRUE(request.compare(request.find("\r\n\r\n") + 4, std::string::npos, upload) == 0);
}

TEST_F(LoopbackHTTPRelayTest, BackendThatClosesAtOnceEndsTheConnectionAndAnAbsentOneIs502) {
    // Ends both directions as soon as a connection comes in, without reading the request.
    test::LoopbackBackend closing([](int fd) { ::shutdown(fd, SHUT_RDWR); });
    std::uint16_t absent;
    {
        // Built and destroyed at once. Its port is where the test expects nothing to listen.
        test::LoopbackBackend gone([](int) {});
        absent = gone.port();
    }
    allow(closing.port());
    allow(absent);
    auto relay = makeRelay();
    const auto request = [&](std::uint16_t port) {
        return "GET /p/" + std::to_string(port) + "/ HTTP/1.1\r\nX-Zelto-Token: " + token_ +
               "\r\n\r\n";
    };
    // A backend that closes without answering gets the client no response at all, only the close.
    // The backend still saw exactly one connection.
    EXPECT_EQ(exchange(*relay, request(closing.port())), "");
    EXPECT_EQ(closing.accepted(), 1);
    // The 502 body names the port in plain text, and Content-Length counts that text including its
    // newline.
    const std::string line =
        "Nothing is listening on port " + std::to_string(absent) + " on this computer.\n";
    EXPECT_EQ(exchange(*relay, request(absent)),
              "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\nContent-Type: text/plain; "
              "charset=utf-8\r\nContent-Length: " +
                  std::to_string(line.size()) + "\r\n\r\n" + line);
}

// Waits for `done` with a generous deadline; whether it came true.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Polls every 5 ms and checks once more after the deadline, so a condition that turns true at
    // the last moment still counts.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

// A backend that reads each request head, sends `prefix` (possibly nothing) and then sends
// nothing more, counting the connections the relay has closed on it.
class StallingBackend {
public:
    explicit StallingBackend(std::string prefix)
        : prefix_(std::move(prefix)), server_([this](int fd) { serve(fd); }) {}

    std::uint16_t port() const { return server_.port(); }
    int requests() const { return requests_; }
    int closed() const { return closed_; }

private:
    void serve(int fd) {
        // A connection that ends before a full head is counted neither as a request nor as closed.
        if (test::readUntil(fd, "\r\n\r\n").empty())
            return;
        ++requests_;
        test::sendAll(fd, prefix_);
        char buffer[4096];
        // Drains whatever the relay sends. closed_ rises only when recv returns 0 or an error,
        // that is, when the relay drops its end.
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
        ++closed_;
    }

    const std::string prefix_;
    // Atomic because serve writes these on the server's side while the test polls them.
    std::atomic<int> requests_{0};
    std::atomic<int> closed_{0};
    test::LoopbackBackend server_;
};

// A chunk size too large to follow, or any malformed chunked coding, gets the client a 400, never
// a bare close: whether it came with the head (the backend is never reached) or after the head
// had gone (the backend's side is closed).
TEST_F(LoopbackHTTPRelayTest, AMalformedChunkedBodyIsABadRequest) {
    const std::string bad =
        "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    struct Case {
        const char* name;
        std::string withHead;
        std::string later;
        int backendRequests;
    };
    // backendRequests 0 means the bad chunk came with the head, so the relay refused before
    // connecting. 1 means the backend already had the head when the broken chunk arrived.
    const std::vector<Case> cases = {
        {"a 19-digit chunk size with the head", "1000000000000000000\r\n", "", 0},
        {"a 19-digit chunk size after the head", "", "1000000000000000000\r\nx", 1},
        {"no size after the head", "", "\r\n", 1},
        {"a chunk without its CR LF after the head", "", "3\r\nabcX\r\n", 1},
    };
    // A ten-minute response limit keeps the timeout out of the way, so each 400 can only come from
    // the chunked body.
    auto relay = makeRelay({.limits = {.response = std::chrono::seconds(600)}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StallingBackend backend("");
        allow(backend.port());
        Socket s(test::connectLoopback(*relay->boundPort()));
        test::sendAll(s.fd, "POST /p/" + std::to_string(backend.port()) +
                                "/up HTTP/1.1\r\nX-Zelto-Token: " + token_ +
                                "\r\nTransfer-Encoding: chunked\r\n\r\n" + c.withHead);
        // The rest is sent only after the backend has read the head, so the relay is already past
        // forwarding the head when it meets the error.
        if (!c.later.empty()) {
            ASSERT_TRUE(eventually([&] { return backend.requests() == 1; }));
            test::sendAll(s.fd, c.later);
        }
        EXPECT_EQ(test::readToEnd(s.fd), bad);
        EXPECT_EQ(backend.requests(), c.backendRequests);
        // When the backend was reached, its connection must be closed as well, not left waiting
        // for a body.
        if (c.backendRequests) {
            EXPECT_TRUE(eventually([&] { return backend.closed() == 1; }));
        }
    }
    // Every refused connection is released from the relay's count.
    EXPECT_TRUE(eventually([&] { return relay->openConnections() == 0; }));
}

// Once the request is with the backend, the response head has Limits::response to arrive; the
// client gets 504 when nothing of the response reached it, else only the close.
TEST_F(LoopbackHTTPRelayTest, ABackendSilentForTheResponseLimitGetsTheClientA504) {
    struct Case {
        const char* name;
        std::string backendSends;
        std::string clientGets;
    };
    // A head cut short is not passed on, so the client has received nothing and still gets 504. A
    // complete 100 Continue does reach the client, so on timeout only the close follows it.
    const std::vector<Case> cases = {
        {"nothing at all", "", "504"},
        {"a head without its end", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", "504"},
        {"an interim answer, then nothing", "HTTP/1.1 100 Continue\r\n\r\n",
         "HTTP/1.1 100 Continue\r\n\r\n"},
    };
    // A 400 ms limit keeps each case short. exchange returns about that long after the request is
    // forwarded.
    auto relay = makeRelay({.limits = {.response = std::chrono::milliseconds(400)}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StallingBackend backend(c.backendSends);
        allow(backend.port());
        const std::string response =
            exchange(*relay, "GET /p/" + std::to_string(backend.port()) +
                                 "/ HTTP/1.1\r\nX-Zelto-Token: " + token_ + "\r\n\r\n");
        if (c.clientGets == "504") {
            const std::string text = "The service on port " + std::to_string(backend.port()) +
                                     " did not answer in time.\n";
            EXPECT_EQ(response, "HTTP/1.1 504 Gateway Timeout\r\nConnection: close\r\n"
                                "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                                    std::to_string(text.size()) + "\r\n\r\n" + text);
        } else {
            EXPECT_EQ(response, c.clientGets);
        }
        // The timeout also closes the backend's side.
        EXPECT_TRUE(eventually([&] { return backend.closed() == 1; }));
    }
    EXPECT_TRUE(eventually([&] { return relay->openConnections() == 0; }));
}

// A client that leaves while its request is with the backend, or while the response comes, ends
// the backend's side at once, long before any time limit; an upgraded connection ends when
// either side leaves.
TEST_F(LoopbackHTTPRelayTest, AClientThatLeavesClosesTheBackendSide) {
    struct Case {
        const char* name;
        std::string backendSends;
        std::string request; // after the request line and the token
        bool halfClose;
    };
    // In the half-close case the client only ends its sending side and must then see the relay
    // close, so a half-close counts as leaving. The response case announces 100000 bytes but sends
    // 5000, so the client leaves mid-body.
    const std::vector<Case> cases = {
        {"waiting for the response", "", "\r\n", false},
        {"after a body", "", "Content-Length: 4\r\n\r\nbody", false},
        {"after sending more than its request", "", "\r\nGET /again HTTP/1.1\r\n\r\n", false},
        {"ending only its sending side", "", "\r\n", true},
        {"while the response comes",
         "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'x'), "\r\n",
         false},
        {"an upgraded connection",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n",
         "Connection: Upgrade\r\nUpgrade: echo\r\n\r\n", false},
    };
    // Long limits: only the client's leaving can end these.
    auto relay = makeRelay({.limits = {.response = std::chrono::seconds(600)}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StallingBackend backend(c.backendSends);
        allow(backend.port());
        {
            Socket s(test::connectLoopback(*relay->boundPort()));
            test::sendAll(s.fd, "GET /p/" + std::to_string(backend.port()) +
                                    "/ HTTP/1.1\r\nX-Zelto-Token: " + token_ + "\r\n" + c.request);
            // Waiting until the backend holds the request makes the client leave while the request
            // is with the backend, not before the relay connects.
            ASSERT_TRUE(eventually([&] { return backend.requests() == 1; }));
            // When the backend sent a head, the client reads it first, so it leaves while the
            // response or the upgraded stream is under way.
            if (!c.backendSends.empty()) {
                EXPECT_FALSE(test::readUntil(s.fd, "\r\n\r\n").empty());
            }
            if (c.halfClose) {
                ::shutdown(s.fd, SHUT_WR);
                // The relay must close the connection in answer to the half-close.
                EXPECT_TRUE(test::waitForClose(s.fd));
            } else {
                ::close(std::exchange(s.fd, -1));
            }
        }
        // With 600 s limits, a backend close within eventually's 10 s can only come from the
        // client leaving.
        EXPECT_TRUE(eventually([&] { return backend.closed() == 1; }));
        EXPECT_TRUE(eventually([&] { return relay->openConnections() == 0; }));
    }
}

// Answers an upgrade with 101 and then echoes every byte.
void echoAfterUpgrade(int fd) {
    // Gives up without answering if the connection ends before a full head. After the 101, each
    // chunk is echoed until recv returns 0 or an error.
    if (test::readUntil(fd, "\r\n\r\n").empty())
        return;
    test::sendAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: "
                      "Upgrade\r\n\r\n");
    char buffer[4096];
    for (;;) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        test::sendAll(fd, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
}

TEST_F(LoopbackHTTPRelayTest, StoppedRelayRefusesNewConnectionsWhileOpenPipesRunOn) {
    test::LoopbackBackend echo(echoAfterUpgrade);
    allow(echo.port());
    auto relay = makeRelay();
    const auto relayPort = *relay->boundPort();
    Socket s(test::connectLoopback(relayPort));
    test::sendAll(s.fd, "GET /p/" + std::to_string(echo.port()) +
                            "/ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: echo\r\n"
                            "X-Zelto-Token: " +
                            token_ + "\r\n\r\n");
    EXPECT_EQ(test::readUntil(s.fd, "\r\n\r\n"),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n");

    // Stops only the listener: boundPort() becomes empty, and a new connect to the old port fails.
    relay->stopListening();
    EXPECT_EQ(relay->boundPort(), std::nullopt);
    EXPECT_EQ(test::connectLoopback(relayPort), -1);

    // The upgraded pipe opened before the stop still carries bytes both ways and is still counted.
    test::sendAll(s.fd, "ping");
    EXPECT_EQ(test::readExactly(s.fd, 4), "ping");
    EXPECT_EQ(relay->openConnections(), 1u);
}

TEST_F(LoopbackHTTPRelayTest, StartingTwiceLeavesOneListener) {
    std::uint16_t port;
    {
        // Takes a port the system handed out and frees it, so the relay can bind it by number.
        test::LoopbackBackend probe([](int) {});
        port = probe.port();
    }
    auto relay = makeRelay({.port = port});
    ASSERT_EQ(relay->boundPort(), port);
    // A second start on a running relay keeps the same bound port.
    relay->start();
    ASSERT_EQ(relay->boundPort(), port);
    // No token, so 403: enough to show the listener is serving.
    EXPECT_EQ(exchange(*relay, "GET /p/1/ HTTP/1.1\r\n\r\n"), k403);
    relay->stopListening();
    // Were a second listener still open, it would accept this.
    EXPECT_EQ(test::connectLoopback(port), -1);
}

TEST_F(LoopbackHTTPRelayTest, IdleHeadIsDroppedWithoutAnAnswer) {
    auto relay = makeRelay({.limits = {.head = std::chrono::milliseconds(200)}});
    Socket s(test::connectLoopback(*relay->boundPort()));
    // The head stops mid-header. After the 200 ms head limit the relay closes without writing
    // anything, so readToEnd gets the empty string.
    test::sendAll(s.fd, "GET /p/3000/ HTTP/1.1\r\nX-Zelto-Token: ");
    EXPECT_TRUE(test::waitForClose(s.fd));
    EXPECT_EQ(test::readToEnd(s.fd), "");
}

TEST_F(LoopbackHTTPRelayTest, ConnectionsBeyondTheBoundAreClosedAtAccept) {
    auto relay = makeRelay({.maxConnections = 2});
    const auto port = *relay->boundPort();
    Socket a(test::connectLoopback(port));
    Socket b(test::connectLoopback(port));
    // Waits up to 5 s (500 x 10 ms) for the relay to count both connections before trying a third.
    for (int i = 0; i < 500 && relay->openConnections() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(relay->openConnections(), 2u);
    // With two open, the relay closes the third as soon as it accepts it.
    Socket c(test::connectLoopback(port));
    EXPECT_TRUE(test::waitForClose(c.fd));
    // Once one closes, a new connection is served again.
    test::sendAll(a.fd, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(test::readToEnd(a.fd), k403);
    for (int i = 0; i < 500 && relay->openConnections() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(exchange(*relay, "GET / HTTP/1.1\r\n\r\n"), k403);
}

TEST_F(LoopbackHTTPRelayTest, AllowlistChangesApplyToTheNextRequest) {
    RecordingBackend backend(
        [](const std::string&) { return std::string("HTTP/1.1 204 No Content\r\n\r\n"); });
    auto relay = makeRelay();
    const std::string request = "GET /p/" + std::to_string(backend.port()) +
                                "/ HTTP/1.1\r\nX-Zelto-Token: " + token_ + "\r\n\r\n";
    // The sequence: not allowed yet is 403, after allow it is served, and after clearing the set
    // it is 403 again. After revokeAll the token itself is unknown, so even an allowed port is
    // refused.
    EXPECT_EQ(exchange(*relay, request), k403);
    allow(backend.port());
    // The 204 comes back with Connection: close appended.
    EXPECT_EQ(exchange(*relay, request), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    {
        std::lock_guard lock(mutex_);
        allowed_.clear();
    }
    EXPECT_EQ(exchange(*relay, request), k403);
    store_->revokeAll();
    allow(backend.port());
    EXPECT_EQ(exchange(*relay, request), k403);
}

// A backend that answers once the first request's bytes (as the relay should forward them) have
// arrived, and records everything it receives until the relay closes its connection.
class WholeStreamBackend {
public:
    WholeStreamBackend() : server_([this](int fd) { serve(fd); }) {}

    std::uint16_t port() const { return server_.port(); }
    // The size of the first request as forwarded; set before it is sent.
    void expect(std::size_t requestSize) { requestSize_ = requestSize; }
    // What one connection received, once the relay has closed it.
    std::string received() {
        // Polls for up to 5 s (1000 x 5 ms). On timeout it returns a sentence that matches no
        // expected request, so the comparison fails with a readable message.
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard lock(mutex_);
                if (done_)
                    return received_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return "(the relay never closed the backend's connection)";
    }

    static constexpr std::string_view kResponse = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

private:
    void serve(int fd) {
        std::string got;
        bool answered = false;
        char buffer[4096];
        for (;;) {
            // Answers once the whole expected request has arrived, then keeps reading, so any byte
            // the relay forwards afterwards lands in received_.
            if (!answered && got.size() >= requestSize_) {
                test::sendAll(fd, kResponse);
                ::shutdown(fd, SHUT_WR);
                answered = true;
            }
            const auto n = ::recv(fd, buffer, sizeof buffer, 0);
            // recv returns 0 when the relay closes its side. Everything read until then is exactly
            // what the relay forwarded.
            if (n <= 0)
                break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        std::lock_guard lock(mutex_);
        received_ = got;
        done_ = true;
    }

    // Atomic because expect writes it on the test thread while serve reads it.
    std::atomic<std::size_t> requestSize_{0};
    std::mutex mutex_;
    std::string received_;
    bool done_ = false;
    test::LoopbackBackend server_;
};

TEST_F(LoopbackHTTPRelayTest, NothingAfterTheFirstRequestReachesTheBackend) {
    auto relay = makeRelay();
    // The second request carries the token both as a header and as a cookie. Any part of it
    // reaching the backend would show up in the token search at the end.
    const std::string second = "GET /p/1/secret HTTP/1.1\r\nX-Zelto-Token: " + token_ +
                               "\r\nCookie: zelto_token=" + token_ + "\r\n\r\n";
    struct Case {
        const char* name;
        std::string head; // after the request line, before the relay's own lines
        std::string body;
        bool secondAfterResponse;
    };
    const std::vector<Case> cases = {
        {"pipelined after a GET", "", "", false},
        {"pipelined after a body by length", "Content-Length: 9\r\n", "body-byte", false},
        {"pipelined after a chunked body", "Transfer-Encoding: chunked\r\n",
         "4\r\nbody\r\n0\r\n\r\n", false},
        {"sent after the response", "Content-Length: 4\r\n", "body", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WholeStreamBackend backend;
        // The forwarded request: Host first, the relay's Connection line last.
        const std::string expected =
            "POST /in HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(backend.port()) + "\r\n" +
            c.head + "Connection: close\r\n\r\n" + c.body;
        // Set before connecting, as expect requires.
        backend.expect(expected.size());
        allow(backend.port());
        const std::string first = "POST /p/" + std::to_string(backend.port()) +
                                  "/in HTTP/1.1\r\nX-Zelto-Token: " + token_ + "\r\n" + c.head +
                                  "\r\n" + c.body;
        Socket s(test::connectLoopback(*relay->boundPort()));
        std::string response;
        // In the late case the second request goes out only after "ok" arrived. MSG_NOSIGNAL keeps
        // a send on a connection the relay has already closed from raising SIGPIPE.
        if (c.secondAfterResponse) {
            test::sendAll(s.fd, first);
            response = test::readUntil(s.fd, "ok");
            ::send(s.fd, second.data(), second.size(), MSG_NOSIGNAL);
            response += test::readToEnd(s.fd);
        } else {
            test::sendAll(s.fd, first + second);
            response = test::readToEnd(s.fd);
        }
        EXPECT_EQ(response, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        const std::string received = backend.received();
        EXPECT_EQ(received, expected);
        // Neither request's token reached the backend.
        EXPECT_EQ(received.find(token_), std::string::npos);
    }
}

// How the relay ends a relayed connection once the backend has ended its response, and how long
// it waits for the client where it must.
TEST_F(LoopbackHTTPRelayTest, TheConnectionEndsWithTheResponseUnlessTheClientSentMore) {
    // Answers once the test has done what it must while the request is with the backend.
    std::atomic<int> arrived{0};
    std::atomic<bool> answer{false};
    // Counts requests and blocks inside serve until the test sets answer, so the test can act
    // while a request sits with the backend.
    RecordingBackend backend([&](const std::string&) {
        ++arrived;
        while (!answer)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::string("HTTP/1.1 204 No Content\r\n\r\n");
    });
    allow(backend.port());
    // One second: how long the relay keeps a connection open for a client that sent bytes it never
    // read.
    const auto linger = std::chrono::seconds(1);
    auto relay = makeRelay({.limits = {.linger = linger}});
    const std::string request = "GET /p/" + std::to_string(backend.port()) +
                                "/ HTTP/1.1\r\nX-Zelto-Token: " + token_ + "\r\n\r\n";
    const std::string response = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    const auto waitFor = [](const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    };
    const auto closed = [&] { return relay->openConnections() == 0; };

    // Nothing after the request: the relay's side is gone with the response, while the client
    // still holds its own open.
    {
        answer = true;
        Socket s(test::connectLoopback(*relay->boundPort()));
        test::sendAll(s.fd, request);
        EXPECT_EQ(test::readToEnd(s.fd), response);
        // Gone within 500 ms, well under the 1 s linger, so a client that sent nothing more causes
        // no lingering.
        EXPECT_TRUE(waitFor(closed, std::chrono::milliseconds(500)));
    }
    // Bytes sent while the backend answers, which the relay never reads: the response still
    // arrives whole, and the relay waits for the client to close (it never does here) until the
    // linger limit has passed.
    {
        answer = false;
        Socket s(test::connectLoopback(*relay->boundPort()));
        test::sendAll(s.fd, request);
        // The extra bytes are sent only once the backend holds the request, so they arrive while
        // the relay is waiting for the response.
        ASSERT_TRUE(waitFor([&] { return arrived == 2; }, std::chrono::seconds(10)));
        test::sendAll(s.fd, "GET /more HTTP/1.1\r\n\r\n");
        const auto started = std::chrono::steady_clock::now();
        answer = true;
        EXPECT_EQ(test::readToEnd(s.fd), response);
        // readToEnd has ended, so the relay has stopped sending, yet the connection still counts
        // as open while it lingers.
        EXPECT_EQ(relay->openConnections(), 1u);
        EXPECT_TRUE(waitFor(closed, std::chrono::seconds(10)));
        // Closed no sooner than the linger, less 100 ms of slack for timing.
        EXPECT_GE(std::chrono::steady_clock::now() - started,
                  linger - std::chrono::milliseconds(100));
    }
    // The extra bytes never became a third request at the backend.
    EXPECT_EQ(backend.requests().size(), 2u);
}

// The token set is made once per change of the paired devices, not per request: a device paired
// after requests were served is accepted by the next one, beside the devices already paired.
TEST_F(LoopbackHTTPRelayTest, ADevicePairedWhileRunningIsAcceptedByTheNextRequest) {
    RecordingBackend backend(
        [](const std::string&) { return std::string("HTTP/1.1 204 No Content\r\n\r\n"); });
    allow(backend.port());
    auto relay = makeRelay();
    const auto request = [&](const std::string& token) {
        return "GET /p/" + std::to_string(backend.port()) +
               "/ HTTP/1.1\r\nX-Zelto-Token: " + token + "\r\n\r\n";
    };
    const std::string served = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    // A token held by no paired device. It is refused both before and after the pairing.
    const std::string tablet = base64Encode(Bytes(32, 7));
    EXPECT_EQ(exchange(*relay, request(token_)), served);
    EXPECT_EQ(exchange(*relay, request(tablet)), k403);
    // A device paired while the relay runs is accepted on the very next request, and the first
    // device's token still works.
    const std::string paired = base64Encode(store_->addDevice(Uuid::random(), "Tablet"));
    EXPECT_EQ(exchange(*relay, request(paired)), served);
    EXPECT_EQ(exchange(*relay, request(token_)), served);
    EXPECT_EQ(exchange(*relay, request(tablet)), k403);
}

// A blocking connection to 127.0.0.1:port from the loopback address `source`.
int connectFrom(std::uint16_t port, const char* source) {
    // Binding to a chosen 127.0.0.x before connecting lets one host act as many client addresses,
    // which the admission tests rely on.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    // Returns -1 if either bind or connect fails, and a Socket built from -1 does not close it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(LoopbackHTTPRelayTest, ACrowdWaitingForItsHeadsMakesRoomOnlyPastItsTurn) {
    RecordingBackend backend(
        [](const std::string&) { return std::string("HTTP/1.1 204 No Content\r\n\r\n"); });
    allow(backend.port());
    // At most two connections per address and three in all. A connection waiting for its head has
    // a fair turn of 300 ms.
    auto relay = makeRelay({.admission = {.perAddress = 2,
                                          .total = 3,
                                          .fairTurn = std::chrono::milliseconds(300),
                                          .earlyDrop = 1.0}});
    const auto port = *relay->boundPort();
    // A third from one address, while the first two are in their turn, is refused.
    Socket a1(connectFrom(port, "127.0.0.1"));
    Socket a2(connectFrom(port, "127.0.0.1"));
    Socket a3(connectFrom(port, "127.0.0.1"));
    EXPECT_TRUE(test::waitForClose(a3.fd));
    Socket b1(connectFrom(port, "127.0.0.2"));
    // b1 makes the room full at three. a1 is still open after 400 ms, so a full room alone closes
    // nobody.
    EXPECT_FALSE(test::waitForClose(a1.fd, std::chrono::milliseconds(400)));
    // Past their turn, the room's oldest make room for newcomers from elsewhere.
    Socket c1(connectFrom(port, "127.0.0.3"));
    // a1 and a2 are now past their 300 ms turn. c1 from a new address takes the place of a1, the
    // oldest.
    EXPECT_TRUE(test::waitForClose(a1.fd));
    // d1 from yet another address pushes out a2 next and is then served normally.
    Socket d1(connectFrom(port, "127.0.0.4"));
    test::sendAll(d1.fd, "GET /p/" + std::to_string(backend.port()) +
                             "/ HTTP/1.1\r\nX-Zelto-Token: " + token_ + "\r\n\r\n");
    EXPECT_EQ(test::readToEnd(d1.fd), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(test::waitForClose(a2.fd));
    // Those still waiting were left alone.
    for (int fd : {b1.fd, c1.fd})
        EXPECT_FALSE(test::waitForClose(fd, std::chrono::milliseconds(20)));
}

TEST_F(LoopbackHTTPRelayTest, AnAddressThatSentAValidTokenGetsInThroughAFullRoom) {
    RecordingBackend backend(
        [](const std::string&) { return std::string("HTTP/1.1 204 No Content\r\n\r\n"); });
    allow(backend.port());
    auto relay = makeRelay(
        {.admission = {
             .perAddress = 2, .total = 3, .fairTurn = std::chrono::seconds(60), .earlyDrop = 1.0}});
    const auto port = *relay->boundPort();
    const std::string request = "GET /p/" + std::to_string(backend.port()) +
                                "/ HTTP/1.1\r\nX-Zelto-Token: " + token_ + "\r\n\r\n";
    const std::string served = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    {
        Socket first(connectFrom(port, "127.0.0.9"));
        test::sendAll(first.fd, request);
        EXPECT_EQ(test::readToEnd(first.fd), served);
    }
    Socket a1(connectFrom(port, "127.0.0.1"));
    Socket a2(connectFrom(port, "127.0.0.1"));
    Socket b1(connectFrom(port, "127.0.0.2"));
    Socket stranger(connectFrom(port, "127.0.0.3"));
    EXPECT_TRUE(test::waitForClose(stranger.fd));
    // Twice in a row, in one piece: the token sender is let in without closing anyone.
    for (int i = 0; i < 2; ++i) {
        // Each time, the token sender's address gets in and is served while the room stays full.
        Socket again(connectFrom(port, "127.0.0.9"));
        test::sendAll(again.fd, request);
        EXPECT_EQ(test::readToEnd(again.fd), served);
    }
    // Nobody already waiting was closed to make room for it.
    for (int fd : {a1.fd, a2.fd, b1.fd})
        EXPECT_FALSE(test::waitForClose(fd, std::chrono::milliseconds(20)));
}

} // namespace
// A head refused for a wrong token or a broken request marks its address as a fault does (5 s);
// one refused for its route is no fault and leaves the quiet mark of any unproven end (1 s). A
// marked address with no room is refused; past its mark, its oldest makes room as anyone's would.
TEST_F(LoopbackHTTPRelayTest, AHeadRefusedForItsTokenMarksItsAddressAsAFault) {
    RecordingBackend backend(
        [](const std::string&) { return std::string("HTTP/1.1 204 No Content\r\n\r\n"); });
    allow(backend.port());
    struct Case {
        const char* name;
        std::string head;
        bool fault;
    };
    // fault is true for a wrong token, no token, or a broken request line. A route outside /p/
    // with a valid token keeps it false.
    const std::vector<Case> cases = {
        {"a wrong token", "GET /p/1/ HTTP/1.1\r\nX-Zelto-Token: AAAA\r\n\r\n", true},
        {"no token", "GET /p/1/ HTTP/1.1\r\n\r\n", true},
        {"a broken request line", "GET\r\nX-Zelto-Token: " + token_ + "\r\n\r\n", true},
        {"a route not served", "GET /q/ HTTP/1.1\r\nX-Zelto-Token: " + token_ + "\r\n\r\n", false},
    };
    int last = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        // One connection per address, so the holder fills the address's share. The newcomer must
        // either be refused or push the holder out.
        auto relay = makeRelay({.admission = {.perAddress = 1,
                                              .total = 8,
                                              .fairTurn = std::chrono::milliseconds(100),
                                              .earlyDrop = 1.0}});
        const auto port = *relay->boundPort();
        const std::string from = "127.0.0." + std::to_string(++last);
        {
            Socket refused(connectFrom(port, from.c_str()));
            test::sendAll(refused.fd, c.head);
            // Any answer will do here; what matters is the mark the refusal leaves on the address.
            EXPECT_NE(test::readToEnd(refused.fd), "");
        }
        Socket holder(connectFrom(port, from.c_str()));
        // Past a quiet mark, within a fault's.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // The newcomer from the same address arrives 1.5 s after the refusal, while the holder
        // fills that address's single place.
        Socket newcomer(connectFrom(port, from.c_str()));
        // Under a fault mark the newcomer is refused and the holder kept. Under a quiet mark the
        // holder, long past its 100 ms turn, makes room and the newcomer stays.
        if (c.fault) {
            EXPECT_TRUE(test::waitForClose(newcomer.fd));
            EXPECT_FALSE(test::waitForClose(holder.fd, std::chrono::milliseconds(20)));
            // Exactly one such log line for a fault, and none for a route refusal.
            EXPECT_EQ(log.matching("their address failed a proof").size(), 1u);
        } else {
            EXPECT_TRUE(test::waitForClose(holder.fd));
            EXPECT_FALSE(test::waitForClose(newcomer.fd, std::chrono::milliseconds(20)));
            EXPECT_TRUE(log.matching("their address failed a proof").empty());
        }
    }
}

} // namespace zelto
