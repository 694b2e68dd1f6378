#include "host/services/relay/RelayConnection.h"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "host/base/AdoptedSocket.h"
#include "host/base/Log.h"
#include "host/base/OwnedFd.h"
#include "host/services/relay/RelayIo.h"

namespace zelto {

namespace {

// How long after the request has gone the client's side starts to be watched (see requestSent).
constexpr std::chrono::milliseconds kClientWatchDelay{50};

using IoKind = RelayIoStep::Kind;

// One read of what `fd` holds now, without waiting.
RelayIoStep readNow(int fd, char* into, std::size_t size, int flags = 0) {
    return relayIoStep([&] { return ::recv(fd, into, size, flags | MSG_DONTWAIT); });
}

// One write of what `fd` takes now, without waiting.
RelayIoStep writeNow(int fd, const std::string& bytes) {
    return relayIoStep(
        [&] { return ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
}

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
        .stopped = [this] { return ending(); },
        .ended =
            [this, endsResponse] {
                if (endsResponse)
                    finishResponse();
                else
                    shutdown();
            },
        .failed = [this] { shutdown(); },
        .malformed = [this] { bodyMalformed(); },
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
    if (phase_ == Phase::closed)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (watch_ == Watch::due && watchFrom_ <= now) {
        watch_ = Watch::off;
        watchClient();
        // The sweep that called counts this connection as done with: the limit still running
        // needs it again.
        if (limit_ != RelayLimit::none && deadline_ > now && events_.onDeadline)
            events_.onDeadline();
    }
    if (limit_ == RelayLimit::none || deadline_ > now)
        return;
    const auto ending = relayEndingAtLimit(
        limit_, port_, phase_ != Phase::awaitingResponse && phase_ != Phase::connecting);
    if (!ending.log.empty())
        Log::relay.v(std::string(ending.log));
    if (!ending.status.empty()) {
        fail(ending.status, ending.line);
        return;
    }
    shutdown();
}

void RelayConnection::evict() {
    asio::post(client_.get_executor(), [self = shared_from_this()] {
        if (!self->admitted())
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
    const auto read = readNow(client_.native_handle(), buffer_->data(), buffer_->size());
    switch (read.kind) {
    case IoKind::moved:
        if (headBytes(read.bytes, {}))
            waitForHead();
        return;
    case IoKind::wouldBlock:
        waitForHead();
        return;
    case IoKind::ended:
    case IoKind::failed:
        shutdown(); // without an answer: there is no request to answer
        return;
    }
}

void RelayConnection::waitForHead() {
    client_.async_read_some(asio::buffer(*buffer_),
                            [self = shared_from_this()](std::error_code ec, std::size_t n) {
                                if (self->phase_ != Phase::readingHead)
                                    return;
                                if (self->headBytes(n, ec))
                                    self->waitForHead();
                            });
}

bool RelayConnection::headBytes(std::size_t n, std::error_code ec) {
    switch (collector_.feed({buffer_->data(), n})) {
    case RequestHeadCollector::State::tooLarge:
        faulted_ = true;
        refuse(RelayStatus::headTooLarge);
        return false;
    case RequestHeadCollector::State::badLineEnd:
        faulted_ = true;
        refuse(RelayStatus::badRequest);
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
        refuse(refusal->status);
        return;
    }
    // A valid token came with the head: its sender is known from now on.
    if (events_.onAdmitted)
        events_.onAdmitted(shared_from_this());
    if (auto* login = std::get_if<RelayLogin>(&decision)) {
        answer(relayLoginBytes(*login));
        return;
    }
    auto& forward = std::get<RelayForward>(decision);
    if (Log::verbose.load(std::memory_order_relaxed)) // not built when nobody reads it
        Log::relay.v(relayForwardLogLine(forward));
    connectBackend(std::move(forward), remainder);
}

void RelayConnection::refuse(std::string_view status) {
    phase_ = Phase::refusing;
    stopLimit();
    outgoing_ = relayRefusalBytes(status);
    asio::async_write(
        client_, asio::buffer(outgoing_),
        [self = shared_from_this()](std::error_code, std::size_t) { self->shutdown(); });
}

void RelayConnection::answer(std::string bytes) {
    // Nothing of the request's moves runs from now on: every pending completion sees ending().
    phase_ = Phase::answering;
    stopLimit();
    std::error_code ignored;
    backend_.close(ignored);
    outgoing_ = std::move(bytes);
    asio::async_write(client_, asio::buffer(outgoing_),
                      [self = shared_from_this()](std::error_code ec, std::size_t) {
                          if (self->phase_ != Phase::answering)
                              return;
                          if (ec)
                              self->shutdown();
                          else
                              self->closeOrLinger();
                      });
}

void RelayConnection::fail(std::string_view status, std::string_view line) {
    if (ending())
        return;
    Log::relay.v("relay :" + std::to_string(port_) + " " + std::string(status));
    answer(relayErrorBytes(status, line));
}

void RelayConnection::connectBackend(RelayForward forward, const std::string& remainder) {
    phase_ = Phase::connecting;
    rewriter_.emplace();
    body_.emplace(forward.body);
    upgrade_ = forward.upgrade;
    port_ = forward.port;
    outgoing_ = std::move(forward.head);
    // Of what came with the head, only the body's bytes go on.
    body_->take(remainder, outgoing_);
    if (body_->failed()) {
        bodyMalformed();
        return;
    }
    startLimit(RelayLimit::connect, limits_.connect);
    OwnedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd || adoptSocket(backend_, asio::ip::tcp::v4(), fd.release())) {
        backendFailed(false);
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(forward.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Non-blocking: an interrupted connect goes on in the background, as one in progress does.
    if (::connect(backend_.native_handle(), reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) != 0 &&
        errno != EINPROGRESS && errno != EINTR) {
        backendFailed(errno == ECONNREFUSED);
        return;
    }
    sendHead();
}

void RelayConnection::sendHead() {
    // A connection to loopback is usually established before connect returns: the head is sent
    // at once, and only a connection still under way (or a head larger than the socket's
    // buffer) waits for the socket. A connection refused shows here as the send's error.
    const auto sent = writeNow(backend_.native_handle(), outgoing_);
    if (sent.kind == IoKind::moved && sent.bytes == outgoing_.size()) {
        headSent();
        return;
    }
    if (sent.kind == IoKind::failed || sent.kind == IoKind::ended) {
        backendFailed(sent.error == ECONNREFUSED);
        return;
    }
    outgoing_.erase(0, sent.bytes);
    asio::async_write(backend_, asio::buffer(outgoing_),
                      [self = shared_from_this()](std::error_code ec, std::size_t) {
                          if (self->phase_ != Phase::connecting)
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
    phase_ = Phase::awaitingResponse;
    startPipes();
}

void RelayConnection::backendFailed(bool refused) {
    stopLimit();
    const auto ending = relayEndingOfConnect(port_, refused);
    fail(ending.status, ending.line);
}

void RelayConnection::bodyMalformed() {
    Log::relay.v("relay: malformed chunked request body");
    if (phase_ == Phase::connecting || phase_ == Phase::awaitingResponse)
        answer(relayRefusalBytes(RelayStatus::badRequest));
    else
        shutdown(); // part of a response has gone: no answer can follow it
}

void RelayConnection::startPipes() {
    if (!body_->done()) {
        up_ = std::make_shared<RelayPump>(client_, backend_, &*body_, pumpEvents(false));
        up_->run();
    } else {
        requestSent();
    }
    if (!ending())
        readResponseHead();
}

void RelayConnection::requestSent() {
    if (ending())
        return;
    if (rewriter_->done()) {
        watchClient();
        return;
    }
    startLimit(RelayLimit::response, limits_.response);
    // Most responses have ended before the watch would be armed, and arming it costs a system
    // call: it starts at the first sweep after kClientWatchDelay.
    if (watch_ == Watch::off) {
        watch_ = Watch::due;
        watchFrom_ = std::chrono::steady_clock::now() + kClientWatchDelay;
    }
}

void RelayConnection::watchClient() {
    if (watch_ == Watch::waiting || watch_ == Watch::stopped || ending())
        return;
    watch_ = Watch::waiting;
    client_.async_wait(
        asio::socket_base::wait_read,
        [self = shared_from_this()](std::error_code ec) { self->clientReadable(ec); });
}

void RelayConnection::clientReadable(std::error_code ec) {
    if (watch_ != Watch::waiting)
        return; // stopped
    watch_ = Watch::off;
    if (ending() || ec == asio::error::operation_aborted)
        return;
    if (ec) {
        shutdown();
        return;
    }
    // An upgrade's client may send the new protocol's first bytes before the answer: they stay
    // in the socket for the pipe (peeked, not read), and the watch ends.
    const int flags = upgrade_ ? MSG_PEEK : 0;
    char scratch[4096];
    // A bounded turn, so a client that keeps sending cannot hold the relay's thread.
    for (int turn = 0; turn < 64; ++turn) {
        const auto read = readNow(client_.native_handle(), scratch, sizeof scratch, flags);
        switch (read.kind) {
        case IoKind::moved:
            if (upgrade_)
                return;
            clientSentExtra_ = true;
            continue;
        case IoKind::wouldBlock:
            watchClient();
            return;
        case IoKind::ended:  // the client has left
        case IoKind::failed: // reset
            shutdown();
            return;
        }
    }
    watchClient();
}

void RelayConnection::stopWatchingClient() {
    const bool waiting = watch_ == Watch::waiting;
    watch_ = Watch::stopped;
    if (!waiting)
        return;
    std::error_code ignored;
    client_.cancel(ignored);
}

// Until the first response head has passed, the backend's bytes go through the head edit.
void RelayConnection::readResponseHead() {
    backend_.async_read_some(
        asio::buffer(*buffer_), [self = shared_from_this()](std::error_code ec, std::size_t n) {
            if (self->ending())
                return;
            if (ec) {
                // Bytes held back while the head was looked for still reach the browser.
                self->outgoing_ = self->rewriter_->flush();
                if (self->outgoing_.empty()) {
                    self->shutdown();
                    return;
                }
                self->phase_ = Phase::responding;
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
            self->phase_ = Phase::responding;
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
        phase_ = Phase::piping;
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
    const auto read = readNow(backend_.native_handle(), buffer_->data(), buffer_->size());
    switch (read.kind) {
    case IoKind::moved:
        afterResponseHead({}, read.bytes);
        return;
    case IoKind::ended:
        afterResponseHead(asio::error::eof, 0);
        return;
    case IoKind::failed:
        afterResponseHead(std::error_code(read.error, asio::system_category()), 0);
        return;
    case IoKind::wouldBlock:
        break;
    }
    backend_.async_read_some(asio::buffer(*buffer_),
                             [self = shared_from_this()](std::error_code ec, std::size_t n) {
                                 if (!self->ending())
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
    if (ending())
        return;
    // The client's side first: its end of stream is what the browser waits for. The backend's
    // side, whose end has come, closes after it.
    closeOrLinger();
    std::error_code ignored;
    backend_.close(ignored);
}

void RelayConnection::closeOrLinger() {
    // The whole request was read and nothing has come since: closing now cannot reset the
    // connection, and the client sees the end of what was sent at once.
    if ((!body_ || body_->done()) && !clientSentExtra_ && !clientSentMore()) {
        shutdown();
        return;
    }
    phase_ = Phase::lingering;
    std::error_code ignored;
    // A read of the request body or a watch still waiting is let go; its completion sees
    // ending().
    client_.cancel(ignored);
    client_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    startLimit(RelayLimit::linger, limits_.linger);
    discardUntilClosed();
}

bool RelayConnection::clientSentMore() {
    char byte = 0;
    // The end of the stream: the client has ended its side; an error: it is gone.
    return readNow(client_.native_handle(), &byte, 1, MSG_PEEK).kind == IoKind::moved;
}

void RelayConnection::discardUntilClosed() {
    client_.async_read_some(asio::buffer(*buffer_),
                            [self = shared_from_this()](std::error_code ec, std::size_t) {
                                if (self->phase_ != Phase::lingering)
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
    const auto sent = writeNow(to.native_handle(), outgoing_);
    if (sent.kind == IoKind::moved && sent.bytes == outgoing_.size()) {
        outgoing_.clear();
        next(*this);
        return;
    }
    if (sent.kind == IoKind::failed || sent.kind == IoKind::ended) {
        shutdown();
        return;
    }
    outgoing_.erase(0, sent.bytes);
    asio::async_write(
        to, asio::buffer(outgoing_),
        [self = shared_from_this(), next = std::move(next)](std::error_code ec, std::size_t) {
            if (self->ending())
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
    if (phase_ == Phase::closed)
        return;
    phase_ = Phase::closed;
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
