/*
 * Sets up a listening socket and runs its accept loop on the io_context's thread. The constructor
 * opens a dual-stack socket, falling back to IPv4, `bindAndListen` binds, and `start` stores the
 * callbacks and arms the first wait. Each readable wait leads to one accept4, a descriptor-reserve
 * check and the owner's callback, then another wait. Failures either rearm at once, rearm after a
 * pause, or end the loop with one report. Handlers hold the listener weakly, and `close` cancels
 * the wait and the timer and drops the callbacks.
 */
#include "host/base/TcpListener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/v6_only.hpp>

#include <cerrno>
#include <cstring>

#include "host/base/AdoptedSocket.h"
#include "host/base/DescriptorBudget.h"

namespace zelto {

namespace {

// A descriptor held only so it can be given up when descriptors run out; a failed open leaves -1.
int openSpareDescriptor() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

bool isSystemError(const std::error_code& ec) {
    return ec.category() == asio::system_category() || ec.category() == std::generic_category();
}

// Only descriptor, buffer and memory shortages, which earn the retry pause; all of them are also
// in isTransient.
bool isShortage(const std::error_code& ec) {
    if (!isSystemError(ec))
        return false;
    switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

bool isDescriptorShortage(const std::error_code& ec) {
    return isSystemError(ec) && (ec.value() == EMFILE || ec.value() == ENFILE);
}

} // namespace

bool TcpListener::isTransient(const std::error_code& error) {
    // Errors outside the system and generic categories are never transient, whatever their numeric
    // value.
    if (!isSystemError(error))
        return false;
    switch (error.value()) {
    case ECONNABORTED:
    case ECONNRESET:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
        return true;
    default:
        return false;
    }
}

TcpListener::TcpListener(asio::io_context& context, Options options, const Logger& log)
    : acceptor_(context), retryTimer_(context), options_(options), log_(log),
      spareDescriptor_(openSpareDescriptor()) {
    std::error_code ec;
    acceptor_.open(protocol_, ec);
    if (!ec)
        acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
        // No IPv6 on this machine: IPv4 alone.
        std::error_code ignored;
        acceptor_.close(ignored);
        ec.clear();
        protocol_ = asio::ip::tcp::v4();
        acceptor_.open(protocol_, ec);
    }
    if (!ec)
        acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) {
        std::error_code ignored;
        acceptor_.close(ignored);
        // A throwing constructor runs no destructor, so the spare descriptor is closed here by
        // hand.
        if (spareDescriptor_ >= 0)
            ::close(spareDescriptor_);
        throw std::system_error(ec, "listener");
    }
}

TcpListener::~TcpListener() {
    // The acceptor closes and the retry timer cancels itself as they are destroyed (neither
    // throws, unlike the timer's cancel in close()); their handlers hold the listener weakly.
    if (spareDescriptor_ >= 0)
        ::close(spareDescriptor_);
}

std::error_code TcpListener::bindAndListen() {
    std::error_code ec;
    acceptor_.bind(asio::ip::tcp::endpoint(protocol_, options_.port), ec);
    if (!ec)
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return ec;
    const auto local = acceptor_.local_endpoint(ec);
    // If the local address cannot be read, the requested port is recorded, which is 0 for an
    // ephemeral port.
    port_ = ec ? options_.port : local.port();
    return {};
}

void TcpListener::start(Accepted accepted, Failed failed) {
    onAccepted_ = std::move(accepted);
    onFailed_ = std::move(failed);
    armAccept();
}

void TcpListener::close() {
    if (closed_)
        return;
    closed_ = true;
    retryTimer_.cancel();
    std::error_code ignored;
    acceptor_.close(ignored);
    // Dropping the callbacks keeps a handler already queued from reaching the owner after close.
    onAccepted_ = nullptr;
    onFailed_ = nullptr;
}

void TcpListener::armAccept() {
    if (closed_)
        return;
    // Waiting for readability instead of async_accept lets acceptOne call accept4 with its own
    // flags.
    acceptor_.async_wait(asio::socket_base::wait_read,
                         [weak = weak_from_this()](std::error_code ec) {
                             auto self = weak.lock();
                             // The weak lock keeps a destroyed listener from being touched, and
                             // operation_aborted comes from closing the acceptor.
                             if (!self || self->closed_ || ec == asio::error::operation_aborted)
                                 return;
                             if (ec) {
                                 self->acceptFailed(ec);
                                 return;
                             }
                             self->acceptOne();
                         });
}

void TcpListener::acceptOne() {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&address),
                             &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        acceptFailed(std::error_code(errno, asio::system_category()));
        return;
    }
    asio::ip::tcp::endpoint peer;
    // When the returned address does not fit the endpoint's storage, the peer stays a default
    // endpoint.
    if (length <= peer.capacity()) {
        std::memcpy(peer.data(), &address, length);
        peer.resize(length);
    }
    asio::ip::tcp::socket socket(acceptor_.get_executor());
    if (const auto ec = adoptSocket(socket, protocol_, fd)) {
        // One connection's trouble (its descriptor is closed), not the listener's.
        logFailure("accepted connection could not be registered: " + ec.message());
        armAccept();
        return;
    }
    // Rearmed only after the owner's callback has run, so there is one wait outstanding at a time.
    accepted(std::move(socket), peer);
    armAccept();
}

void TcpListener::acceptFailed(const std::error_code& ec) {
    if (closed_)
        return;
    if (!isTransient(ec)) {
        failedOnce(ec);
        return;
    }
    // Readiness that another accept took first is no failure.
    if (ec.value() != EAGAIN && ec.value() != EWOULDBLOCK)
        logFailure("accept failed: " + ec.message());
    // Freeing the spare helps only when descriptors ran out (EMFILE, ENFILE); buffer and memory
    // shortages skip it.
    if (isDescriptorShortage(ec))
        refuseOneWithSpare();
    // Other transient errors, such as an aborted connection or EAGAIN, rearm at once; shortages
    // wait kShortageRetryDelay, 100 ms.
    if (!isShortage(ec)) {
        armAccept();
        return;
    }
    // A shortage passes once connections close; the pause keeps it from spinning.
    retryTimer_.expires_after(kShortageRetryDelay);
    retryTimer_.async_wait([weak = weak_from_this()](std::error_code ec) {
        // A cancelled timer reports an error and does not rearm.
        if (auto self = weak.lock(); self && !ec)
            self->armAccept();
    });
}

void TcpListener::accepted(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer) {
    // Checked after accept, so a refused connection leaves the backlog and is closed instead of
    // left waiting.
    if (descriptorsRunningLow(socket.native_handle(), options_.descriptorReserve)) {
        logFailure("few descriptors left; closed a new connection at once");
        std::error_code ignored;
        socket.close(ignored);
        return;
    }
    if (onAccepted_)
        onAccepted_(std::move(socket), peer);
}

void TcpListener::failedOnce(const std::error_code& error) {
    // The callback is moved out and the member nulled before the call, so a second ending failure
    // finds nothing to call.
    auto failed = std::move(onFailed_);
    onFailed_ = nullptr;
    if (failed)
        failed(error);
}

void TcpListener::refuseOneWithSpare() {
    if (spareDescriptor_ < 0)
        return;
    ::close(spareDescriptor_);
    // With the spare closed, one descriptor is free for this accept. The connection is closed at
    // once, refusing its client, and the spare is reopened.
    const int fd =
        ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0)
        ::close(fd);
    // If reopening fails, the spare stays negative and later shortages skip the refusal.
    spareDescriptor_ = openSpareDescriptor();
}

void TcpListener::logFailure(const std::string& text) {
    const auto now = std::chrono::steady_clock::now();
    // A default time point means nothing was logged yet, so the first failure always logs. Later
    // ones within 10 s are only counted, and three suppressed ones make the next line end "(and 3
    // more since the last report)".
    if (lastLog_ != std::chrono::steady_clock::time_point{} && now - lastLog_ < kLogInterval) {
        ++unlogged_;
        return;
    }
    if (unlogged_ > 0)
        log_.error("%s (and %zu more since the last report)", text.c_str(), unlogged_);
    else
        log_.error("%s", text.c_str());
    lastLog_ = now;
    unlogged_ = 0;
}

} // namespace zelto
