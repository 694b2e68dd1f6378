#include "host/services/RelayConnection.h"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "host/base/AdoptedSocket.h"
#include "host/base/Log.h"

namespace zelto {

namespace {

// How long after the request has gone the client's side starts to be watched (see requestSent).
constexpr std::chrono::milliseconds kClientWatchDelay{50};

} // namespace

RelayConnection::RelayConnection(asio::ip::tcp::socket client,
                                 std::shared_ptr<const RelayAccess> access, Limits limits,
                                 Events events)
    : client_(std::move(client)), backend_(client_.get_executor()), access_(std::move(access)),
      limits_(limits), events_(std::move(events)) {}

RelayConnection::~RelayConnection() = default;

RelayPump::Events RelayConnection::pumpEvents(bool endsResponse) {
    // A pump lives inside this connection and its waits hold it (`hold`): `this` outlives it.
    return RelayPump::Events{
        .stopped = [this] { return closed_ || finishing_; },
        .ended =
            [this, endsResponse] {
                if (endsResponse)
                    finishResponse();
                else
                    shutdown();
            },
        .failed = [this] { shutdown(); },
        .bodyPassed = [this] { requestSent(); },
        .hold = [this] { return std::shared_ptr<void>(shared_from_this()); },
    };
}

void RelayConnection::close() {
    shutdown();
}

void RelayConnection::startLimit(RelayLimit limit, std::chrono::milliseconds length) {
    limit_ = limit;
    deadline_ = std::chrono::steady_clock::now() + length;
    if (events_.onDeadline)
        events_.onDeadline();
}

void RelayConnection::stopLimit() {
    limit_ = RelayLimit::none;
    deadline_ = kNoDeadline;
}

void RelayConnection::expire() {
    if (closed_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (watchFrom_ <= now) {
        watchFrom_ = kNoDeadline;
        watchClient();
        // The sweep that called counts this connection as done with: the limit still running
        // needs it again.
        if (limit_ != RelayLimit::none && deadline_ > now && events_.onDeadline)
            events_.onDeadline();
    }
    if (limit_ == RelayLimit::none || deadline_ > now)
        return;
    const auto ending = relayEndingAtLimit(limit_, port_, answered_);
    if (!ending.log.empty())
        Log::relay.v(std::string(ending.log));
    if (!ending.status.empty()) {
        fail(ending.status, ending.line);
        return;
    }
    shutdown();
}

void RelayConnection::fail(std::string_view status, std::string_view line) {
    if (closed_ || finishing_)
        return;
    // Nothing else of this connection runs from now on: every pending completion sees finishing_.
    finishing_ = true;
    stopLimit();
    std::error_code ignored;
    backend_.close(ignored);
    Log::relay.v("relay :" + std::to_string(port_) + " " + std::string(status));
    outgoing_ = relayErrorBytes(status, line);
    asio::async_write(
        client_, asio::buffer(outgoing_),
        [self = shared_from_this()](std::error_code, std::size_t) { self->shutdown(); });
}

void RelayConnection::evict() {
    asio::post(client_.get_executor(), [self = shared_from_this()] {
        if (!self->admitted_)
            self->shutdown();
    });
}

void RelayConnection::start() {
    // Run at once when called on the connection's thread (the owner's accept): a round through
    // the queue would cost the thread another look at epoll before the head is read.
    asio::dispatch(client_.get_executor(), [self = shared_from_this()] {
        if (!self->client_.is_open()) {
            self->shutdown();
            return;
        }
        self->startLimit(RelayLimit::head, self->limits_.head);
        self->buffer_ = std::make_unique_for_overwrite<std::array<char, 16384>>();
        self->readHead();
    });
}

void RelayConnection::readHead() {
    // The head has usually arrived with the connection (or soon after it): read it now, and wait
    // for the socket only when nothing is there.
    for (;;) {
        const auto n =
            ::recv(client_.native_handle(), buffer_->data(), buffer_->size(), MSG_DONTWAIT);
        if (n > 0) {
            if (headBytes(static_cast<std::size_t>(n), {}))
                waitForHead();
            return;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waitForHead();
            return;
        }
        shutdown(); // the end of the stream or an error, without an answer
        return;
    }
}

void RelayConnection::waitForHead() {
    client_.async_read_some(asio::buffer(*buffer_),
                            [self = shared_from_this()](std::error_code ec, std::size_t n) {
                                if (self->closed_)
                                    return;
                                if (self->headBytes(n, ec))
                                    self->waitForHead();
                            });
}

bool RelayConnection::headBytes(std::size_t n, std::error_code ec) {
    switch (collector_.feed({buffer_->data(), n})) {
    case RequestHeadCollector::State::tooLarge:
        faulted_ = true;
        reject(RelayStatus::headTooLarge);
        return false;
    case RequestHeadCollector::State::complete:
        stopLimit();
        handleHead(collector_.head(), collector_.remainder());
        return false;
    case RequestHeadCollector::State::needMore:
        if (!ec)
            return true;
        shutdown(); // the end of the stream or an error, without an answer
        return false;
    }
    return false;
}

void RelayConnection::handleHead(const std::string& head, const std::string& remainder) {
    auto decision = handleRequestHead(head, *access_);
    if (auto* refusal = std::get_if<RelayRefusal>(&decision)) {
        if (auto line = relayRefusalLogLine(*refusal))
            Log::relay.v(*line);
        faulted_ = refusal->status != RelayStatus::notFound && !refusal->disallowedPort;
        reject(refusal->status);
        return;
    }
    auto& forward = std::get<RelayForward>(decision);
    admitted_ = true;
    if (events_.onAdmitted)
        events_.onAdmitted(shared_from_this());
    if (Log::verbose.load(std::memory_order_relaxed)) // not built when nobody reads it
        Log::relay.v(relayForwardLogLine(forward));
    connectBackend(std::move(forward), remainder);
}

void RelayConnection::reject(std::string_view status) {
    outgoing_ = relayRefusalBytes(status);
    asio::async_write(
        client_, asio::buffer(outgoing_),
        [self = shared_from_this()](std::error_code, std::size_t) { self->shutdown(); });
}

void RelayConnection::connectBackend(RelayForward forward, const std::string& remainder) {
    rewriter_.emplace(std::move(forward.cookieLine));
    body_.emplace(forward.body);
    upgrade_ = forward.upgrade;
    port_ = forward.port;
    outgoing_ = std::move(forward.head);
    // Of what came with the head, only the body's bytes go on.
    body_->take(remainder, outgoing_);
    if (body_->failed()) {
        Log::relay.v("relay: malformed chunked request body");
        shutdown();
        return;
    }
    startLimit(RelayLimit::connect, limits_.connect);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        backendFailed(false);
        return;
    }
    if (adoptSocket(backend_, asio::ip::tcp::v4(), fd)) {
        backendFailed(false);
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(forward.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int result = 0;
    do {
        result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (result != 0 && errno == EINTR);
    if (result != 0 && errno != EINPROGRESS) {
        backendFailed(errno == ECONNREFUSED);
        return;
    }
    sendHead();
}

void RelayConnection::sendHead() {
    // A connection to loopback is usually established before connect returns: the head is sent
    // at once, and only a connection still under way (or a head larger than the socket's
    // buffer) waits for the socket. A connection refused shows here as the send's error.
    const auto sent = ::send(backend_.native_handle(), outgoing_.data(), outgoing_.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0 && static_cast<std::size_t>(sent) == outgoing_.size()) {
        headSent();
        return;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        backendFailed(errno == ECONNREFUSED);
        return;
    }
    if (sent > 0)
        outgoing_.erase(0, static_cast<std::size_t>(sent));
    asio::async_write(backend_, asio::buffer(outgoing_),
                      [self = shared_from_this()](std::error_code ec, std::size_t) {
                          if (self->closed_ || self->finishing_)
                              return;
                          if (ec) {
                              self->backendFailed(ec == asio::error::connection_refused);
                              return;
                          }
                          self->headSent();
                      });
}

void RelayConnection::headSent() {
    stopLimit();
    outgoing_.clear();
    startPipes();
}

void RelayConnection::backendFailed(bool refused) {
    stopLimit();
    const auto ending = relayEndingOfConnect(port_, refused);
    fail(ending.status, ending.line);
}

void RelayConnection::startPipes() {
    if (!body_->done()) {
        up_ = std::make_shared<RelayPump>(client_, backend_, &*body_, pumpEvents(false));
        up_->run();
    } else {
        requestSent();
    }
    if (!closed_ && !finishing_)
        readResponseHead();
}

void RelayConnection::requestSent() {
    if (requestSent_ || closed_ || finishing_)
        return;
    requestSent_ = true;
    if (rewriter_->done()) {
        watchClient();
        return;
    }
    startLimit(RelayLimit::response, limits_.response);
    // Most responses have ended before the watch would be armed, and arming it costs a system
    // call: it starts at the first sweep after kClientWatchDelay.
    watchFrom_ = std::chrono::steady_clock::now() + kClientWatchDelay;
}

void RelayConnection::watchClient() {
    if (watching_ || watchStopped_ || closed_ || finishing_)
        return;
    watching_ = true;
    client_.async_wait(
        asio::socket_base::wait_read,
        [self = shared_from_this()](std::error_code ec) { self->clientReadable(ec); });
}

void RelayConnection::clientReadable(std::error_code ec) {
    watching_ = false;
    if (closed_ || finishing_ || watchStopped_ || ec == asio::error::operation_aborted)
        return;
    if (ec) {
        shutdown();
        return;
    }
    // An upgrade's client may send the new protocol's first bytes before the answer: they stay
    // in the socket for the pipe (peeked, not read), and the watch ends.
    const int flags = MSG_DONTWAIT | (upgrade_ ? MSG_PEEK : 0);
    char scratch[4096];
    // A bounded turn, so a client that keeps sending cannot hold the relay's thread.
    for (int turn = 0; turn < 64; ++turn) {
        const auto n = ::recv(client_.native_handle(), scratch, sizeof scratch, flags);
        if (n > 0) {
            if (upgrade_)
                return;
            clientSentExtra_ = true;
            continue;
        }
        if (n == 0) {
            shutdown(); // the client has left
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            break;
        shutdown(); // reset
        return;
    }
    watchClient();
}

void RelayConnection::stopWatchingClient() {
    watchStopped_ = true;
    if (!watching_)
        return;
    std::error_code ignored;
    client_.cancel(ignored);
}

// Until the first response head has passed, the backend's bytes go through the head edit.
void RelayConnection::readResponseHead() {
    backend_.async_read_some(
        asio::buffer(*buffer_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
            if (self->closed_ || self->finishing_)
                return;
            if (ec) {
                // Bytes held back while the head was looked for still reach the browser.
                self->outgoing_ = self->rewriter_->flush();
                if (self->outgoing_.empty()) {
                    self->shutdown();
                    return;
                }
                self->answered_ = true;
                asio::async_write(self->client_, asio::buffer(self->outgoing_),
                                  [self](std::error_code, std::size_t) { self->finishResponse(); });
                return;
            }
            // The backend is answering: its response head has the full limit again.
            if (self->limit_ == RelayLimit::response)
                self->startLimit(RelayLimit::response, self->limits_.response);
            self->outgoing_ = self->rewriter_->feed({self->buffer_->data(), n});
            if (self->outgoing_.empty()) {
                self->readResponseHead();
                return;
            }
            self->answered_ = true;
            self->writeOutgoing(self->client_, [](RelayConnection& relay) {
                if (!relay.rewriter_->done()) {
                    relay.readResponseHead();
                    return;
                }
                relay.responseHeadPassed();
            });
        });
}

void RelayConnection::responseHeadPassed() {
    if (limit_ == RelayLimit::response)
        stopLimit();
    if (upgrade_ && rewriter_->switchedProtocols()) {
        // The pipe reads the client from now on, and notices its end itself.
        stopWatchingClient();
        if (!up_ || up_->finished()) {
            // The protocol has switched: from now on the client's bytes are the new protocol's.
            up_ = std::make_shared<RelayPump>(client_, backend_, nullptr, pumpEvents(false));
            up_->run();
        }
        down_ = std::make_shared<RelayPump>(backend_, client_, nullptr, pumpEvents(false));
        down_->run();
        return;
    }
    // Most responses are short and have ended by now: one read through the buffer finds the end
    // without setting up a pipe for the splice. It is tried at once (the backend's end has
    // usually come with its last bytes), and waits for the socket only when nothing is there.
    for (;;) {
        const auto n =
            ::recv(backend_.native_handle(), buffer_->data(), buffer_->size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        afterResponseHead(n < 0    ? std::error_code(errno, asio::system_category())
                          : n == 0 ? std::error_code(asio::error::eof)
                                   : std::error_code(),
                          n < 0 ? 0 : static_cast<std::size_t>(n));
        return;
    }
    backend_.async_read_some(asio::buffer(*buffer_),
                             [self = shared_from_this()](std::error_code ec, std::size_t n) {
                                 if (!self->closed_)
                                     self->afterResponseHead(ec, n);
                             });
}

void RelayConnection::afterResponseHead(std::error_code ec, std::size_t n) {
    if (ec == asio::error::eof) {
        finishResponse();
        return;
    }
    if (ec) {
        shutdown();
        return;
    }
    outgoing_.assign(buffer_->data(), n);
    writeOutgoing(client_, [](RelayConnection& relay) { relay.spliceResponse(); });
}

void RelayConnection::spliceResponse() {
    down_ = std::make_shared<RelayPump>(backend_, client_, nullptr, pumpEvents(true));
    down_->run();
}

void RelayConnection::finishResponse() {
    if (closed_ || finishing_)
        return;
    finishing_ = true;
    std::error_code ignored;
    backend_.close(ignored);
    // The whole request was read and nothing has come since: closing now cannot reset the
    // connection, and the client sees the end of the response at once.
    if (body_ && body_->done() && !clientSentExtra_ && !clientSentMore()) {
        shutdown();
        return;
    }
    // A read of the request body still waiting is let go; its completion sees finishing_.
    client_.cancel(ignored);
    client_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    startLimit(RelayLimit::linger, limits_.linger);
    discardUntilClosed();
}

bool RelayConnection::clientSentMore() {
    char byte = 0;
    const auto n = ::recv(client_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // 0: the client has ended its side; an error other than "nothing yet": it is gone.
    return n > 0;
}

void RelayConnection::discardUntilClosed() {
    client_.async_read_some(asio::buffer(*buffer_),
                            [self = shared_from_this()](std::error_code ec, std::size_t) {
                                if (self->closed_)
                                    return;
                                if (ec)
                                    self->shutdown();
                                else
                                    self->discardUntilClosed();
                            });
}

void RelayConnection::writeOutgoing(asio::ip::tcp::socket& to,
                                    std::function<void(RelayConnection&)> next) {
    // Heads and short answers almost always fit the socket's buffer: sent at once, without a
    // round through the event loop; only what does not fit waits for the socket.
    const auto sent =
        ::send(to.native_handle(), outgoing_.data(), outgoing_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0 && static_cast<std::size_t>(sent) == outgoing_.size()) {
        outgoing_.clear();
        next(*this);
        return;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        shutdown();
        return;
    }
    if (sent > 0)
        outgoing_.erase(0, static_cast<std::size_t>(sent));
    asio::async_write(
        to, asio::buffer(outgoing_),
        [self = shared_from_this(), next = std::move(next)](std::error_code ec, std::size_t) {
            if (self->closed_)
                return;
            if (ec) {
                self->shutdown();
                return;
            }
            self->outgoing_.clear();
            next(*self);
        });
}

void RelayConnection::shutdown() {
    if (closed_)
        return;
    closed_ = true;
    std::error_code ignored;
    stopLimit();
    client_.close(ignored);
    backend_.close(ignored);
    if (up_)
        up_->closePipe();
    if (down_)
        down_->closePipe();
    if (events_.onClose)
        events_.onClose(shared_from_this());
}

} // namespace zelto
