#pragma once
// A listening TCP socket on every interface (IPv4 and IPv6 on one socket where the machine has
// IPv6) and its accept loop, as the session port and the HTTP relay both need it:
//
// - An accept that fails never stops the loop for a passing cause: one list of transient errors
//   (an aborted connection, no descriptors, no buffers, no memory, ...) after which it accepts
//   again, after a short pause when the cause is a shortage. Any other failure ends the loop and
//   is reported to the owner.
// - A spare descriptor: when descriptors run out, the spare is let go for a moment to accept and
//   close one waiting connection, so the backlog drains and its client is refused cleanly instead
//   of left hanging.
// - A descriptor reserve (when asked for): while fewer descriptors than the reserve are free, a
//   connection is accepted and closed at once, so a flood on this port leaves room for another.
// - One accept per connection: the loop waits for the socket to be readable and then accepts
//   once (accept4, the new socket non-blocking and close-on-exec, its peer's address with it), so
//   no accept finds the queue empty, the new socket needs no FIONBIO and nobody asks for the
//   peer's address again.
//
// Threads: made, started, closed and destroyed on the thread that runs its io_context (the owner's
// queue); the accepted sockets and failures are handed to the owner's callbacks there.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "host/base/Log.h"

namespace zelto {

class TcpListener final : public std::enable_shared_from_this<TcpListener> {
public:
    // After an accept fails for want of descriptors, buffers or memory, the pause before the next.
    static constexpr std::chrono::milliseconds kShortageRetryDelay{100};
    // Accept failures are logged at most once per this interval, with the count since.
    static constexpr std::chrono::seconds kLogInterval{10};

    // The accepted socket and its peer's address as accept gave it.
    using Accepted = std::function<void(asio::ip::tcp::socket, const asio::ip::tcp::endpoint&)>;
    using Failed = std::function<void(std::error_code)>;

    struct Options {
        std::uint16_t port = 0; // 0: an ephemeral port
        // While fewer descriptors than this are free, connections are accepted and closed.
        std::size_t descriptorReserve = 0;
    };

    // Opens the socket (not yet bound); throws std::system_error when it cannot be made.
    // `log` names the owner's category in the accept failure lines.
    TcpListener(asio::io_context& context, Options options, const Logger& log);
    ~TcpListener();

    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Binds the port and listens; the error when either fails.
    std::error_code bindAndListen();
    // Starts the accept loop: each accepted connection goes to `accepted`; a failure that ends the
    // loop goes to `failed`, once. Owned by a std::shared_ptr.
    void start(Accepted accepted, Failed failed);
    // Closes the socket; no callback runs after it.
    void close();

    // The bound port, once bound.
    std::optional<std::uint16_t> port() const { return port_; }

    // Whether an accept error concerns one connection or a passing shortage, not the listener.
    static bool isTransient(const std::error_code& error);

private:
    void armAccept();
    // The socket is readable: one accept.
    void acceptOne();
    // An accept failed: a passing cause accepts again (after a pause for a shortage); any other
    // ends the loop.
    void acceptFailed(const std::error_code& ec);
    void accepted(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer);
    void failedOnce(const std::error_code& error);
    // Accepts and closes one waiting connection with the spare descriptor.
    void refuseOneWithSpare();
    void logFailure(const std::string& text);

    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer retryTimer_;
    asio::ip::tcp protocol_ = asio::ip::tcp::v6();
    const Options options_;
    const Logger& log_;
    std::optional<std::uint16_t> port_;
    Accepted onAccepted_;
    Failed onFailed_;
    bool closed_ = false;
    int spareDescriptor_ = -1;
    std::chrono::steady_clock::time_point lastLog_{};
    std::size_t unlogged_ = 0;
};

} // namespace zelto
