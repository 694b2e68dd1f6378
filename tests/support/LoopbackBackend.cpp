#include "tests/support/LoopbackBackend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace zelto::test {

namespace {

// Waits until fd is readable; false at the deadline.
bool waitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r > 0)
            return true;
        // Other poll errors end the wait so the following recv reports the error instead of the
        // loop spinning.
        if (r < 0 && errno != EINTR)
            return true; // let the read report it
    }
}

} // namespace

LoopbackBackend::LoopbackBackend(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel pick a free port, which getsockname reports below.
    address.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 128) != 0)
        throw std::runtime_error("bind failed");
    socklen_t length = sizeof address;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackBackend::~LoopbackBackend() {
    // Setting the flag before the shutdown makes accept's failure, or a connection that slips in,
    // end the loop instead of reaching a handler.
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    // Once the acceptor is joined, fds_ and threads_ no longer grow, so the loops after the locked
    // block read them without the lock.
    acceptor_.join();
    ::close(listenFd_);
    {
        std::lock_guard lock(mutex_);
        // Shutting down rather than closing wakes a handler blocked on its socket with end of
        // stream, while the descriptor number stays valid until every handler is joined.
        for (int fd : fds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_)
        t.join();
    for (int fd : fds_)
        ::close(fd);
}

void LoopbackBackend::acceptLoop() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Only EINTR and ECONNABORTED are retried; any other failure, or any failure once
            // stopping, ends the loop.
            if (stopping_ || (errno != EINTR && errno != ECONNABORTED))
                return;
            continue;
        }
        if (stopping_) {
            ::close(fd);
            return;
        }
        ++accepted_;
        std::lock_guard lock(mutex_);
        fds_.push_back(fd);
        // The handler gets the descriptor but does not own it; the destructor closes it.
        threads_.emplace_back([this, fd] { handler_(fd); });
    }
}

int connectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error rather than SIGPIPE; any error
        // other than EINTR ends the send with the rest unsent.
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string readUntil(int fd, std::string_view marker, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string out;
    char buffer[65536];
    // An empty marker never matches, so the loop reads until end of stream, an error or the
    // deadline.
    while (marker.empty() || out.find(marker) == std::string::npos) {
        if (!waitReadable(fd, deadline))
            break;
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

std::string readToEnd(int fd, std::chrono::milliseconds limit) {
    return readUntil(fd, {}, limit);
}

std::string readExactly(int fd, std::size_t n, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string out;
    std::string buffer(65536, '\0');
    while (out.size() < n) {
        if (!waitReadable(fd, deadline))
            break;
        // Asking only for the bytes still missing leaves anything past `n` in the socket for later
        // reads.
        const auto got = ::recv(fd, buffer.data(), std::min(buffer.size(), n - out.size()), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        out.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return out;
}

bool waitForClose(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        if (!waitReadable(fd, deadline))
            return false;
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Data read here is discarded; recv returning 0 (an orderly close) or an error such as a
        // reset counts as closed.
        if (n <= 0)
            return true;
    }
}

} // namespace zelto::test
