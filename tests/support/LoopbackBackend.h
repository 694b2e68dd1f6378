#pragma once
// A TCP server on 127.0.0.1 (an ephemeral port) for tests of code that connects to local web
// services: each accepted connection is handed, on a thread of its own, to the test's handler
// with a blocking socket. Also plain blocking helpers for the client side of such tests.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelto::test {

class LoopbackBackend {
public:
    using Handler = std::function<void(int fd)>;

    explicit LoopbackBackend(Handler handler);
    // Stops accepting, shuts every accepted socket down and joins the threads.
    ~LoopbackBackend();

    LoopbackBackend(const LoopbackBackend&) = delete;
    LoopbackBackend& operator=(const LoopbackBackend&) = delete;

    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    void acceptLoop();

    Handler handler_;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A blocking TCP connection to 127.0.0.1:port; -1 when refused.
int connectLoopback(std::uint16_t port);
void sendAll(int fd, std::string_view bytes);
// Reads until the peer ends its side (or an error, or the time limit).
std::string readToEnd(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Reads until `marker` has arrived (returns all bytes so far) or the stream ends.
std::string readUntil(int fd, std::string_view marker,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));
// Reads exactly n bytes, fewer when the stream ends first.
std::string readExactly(int fd, std::size_t n,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));
// Whether the peer has closed: a read returns the end of the stream (or a reset) within the limit.
bool waitForClose(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));

} // namespace zelto::test
