#pragma once
// One relayed connection: the relay's side of one TCP connection from a client's browser. It
// collects the first request head (15 s limit, 64 KiB), lets the head decisions refuse it or route
// it, connects to 127.0.0.1 at the requested port (5 s limit), sends the rewritten head and the
// request's body, and then copies the response to the client, editing only its head.
//
// A backend that cannot be reached gets the client "502 Bad Gateway"; once the whole request has
// gone to the backend, a backend that sends nothing of its response head for Limits::response
// gets it "504 Gateway Timeout" (or, when part of a response has already gone, a plain close);
// a chunked request body whose coding is malformed (or whose chunk size does not fit) gets it
// "400 Bad Request" while nothing of a response has gone. A request that carried a valid token in
// its query is answered by the relay itself with the login's redirect (see RelayLogin), and
// reaches no backend. Those answers and the log lines about heads are decided in RelayAnswers.
// From then on the client's side is watched (from the owner's first sweep after 50 ms: most
// responses have ended by then, and need no watch): a client that leaves (ends its stream or
// resets) closes the backend's side at once, so a request the client gave up holds no descriptors.
//
// One request per connection: only the body the head announces (Content-Length or chunked) goes
// to the backend; whatever the client sends after it is read and dropped, and once the backend
// has ended its response the connection closes. When the client has sent nothing beyond its request
// it closes at once (nothing unread, so the end of the response is followed by a plain end of
// stream); otherwise the client's side is shut down first and what it still sends is read and
// dropped until it closes, so that closing over unread bytes cannot reset the connection before
// the end of the response reaches it. An upgrade request answered "101 Switching Protocols"
// instead becomes a two-way pipe until either side ends.
//
// Time limits: the connection keeps the deadline of the one limit running (head, connect,
// response or linger) but no timer of its own; its owner sweeps its connections with one timer and
// ends those whose deadline has passed (`deadline`, `expire`), so a request arms no timer.
//
// Bytes are moved by splice(2) through a pipe, so a large upload or download never enters the
// relay's memory; a chunked body, which must be read to find its end, and a machine without
// pipes are copied through a 256 KiB buffer. The first read after the response head goes
// through the connection's small buffer: most responses have ended by then and need no pipe.
//
// The connection's life is one Phase:
//
//   readingHead -- refused, too large --> refusing -- answer sent --> closed
//   readingHead -- a token in the query --> answering (the login's redirect) -- sent --> closed
//   readingHead -- admitted --> connecting -- head sent --> awaitingResponse
//   connecting -- refused, unreachable, connect time limit --> answering (502) -- sent --> closed
//   awaitingResponse -- no response head within the response limit --> answering (504)
//   awaitingResponse, connecting -- malformed chunked body --> answering (400)
//   awaitingResponse -- the response's first bytes reach the client --> responding
//   responding -- 101 to an upgrade --> piping (both ways) -- either side ends --> closed
//   responding -- backend ends, client sent nothing more --> closed
//   responding -- backend ends --> lingering (client's side shut down, its last bytes discarded)
//   answering -- sent, the client sent more than was read --> lingering
//   lingering -- the client closes, linger limit --> closed
//   any -- error, the client leaves, head time limit, eviction --> closed
//
// Each direction has at most one read or one write in flight, and reads again only when the last
// bytes were handed on, so a slow side holds back the other instead of filling memory.
//
// System calls: a small request costs about what a reverse proxy written straight on epoll pays.
// Reads and writes that usually find their bytes or room (the head after accept, the head to the
// backend just connected, the backend's end after its response) are tried at once and wait for
// the socket only when they would block; the sockets are opened non-blocking and handed to asio
// as such (AdoptedSocket), and a handler that follows another runs inline rather than through
// the queue.
//
// Threads: everything of the connection runs where the accepted socket's completions run (the
// relay's own queue): both sockets, the deadlines and every completion, so a request goes from
// accept to the backend and through the splice on one thread, never waking another. From there it
// calls the access providers (the token set made from the trust store's published snapshot and the
// allowlist). `onAdmitted`, `onDeadline` and `onClose` run there too, `onClose` once, when the
// connection closes. `start` and `evict` may be called from any thread (`start` runs at once on
// the connection's thread).
#include <array>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/services/relay/RelayAnswers.h"
#include "host/services/relay/RelayPump.h"
#include "host/services/relay/RelayRequestHead.h"
#include "host/services/relay/RelayResponseHead.h"

namespace zelto {

class RelayConnection final : public std::enable_shared_from_this<RelayConnection> {
public:
    struct Limits {
        // From the start until the request head is complete.
        std::chrono::milliseconds head{15000};
        // For the backend's connection to be established.
        std::chrono::milliseconds connect{5000};
        // From the end of the request for the backend's first bytes, and then from each read for
        // the rest of its response head.
        std::chrono::milliseconds response{60000};
        // After the response, for the client to close its side before the connection closes.
        std::chrono::milliseconds linger{2000};
    };

    using Deadline = std::chrono::steady_clock::time_point;
    // No time limit is running.
    static constexpr Deadline kNoDeadline = Deadline::max();

    // What the owner hears, each on the connection's thread; any may be empty. `onAdmitted` when
    // the first head has been admitted (it is sent on to a backend); `onDeadline` whenever a time
    // limit starts to run (the owner's sweep must then run until it has passed); `onClose` once,
    // when the connection closes.
    struct Events {
        std::function<void(const std::shared_ptr<RelayConnection>&)> onAdmitted = nullptr;
        std::function<void()> onDeadline = nullptr;
        std::function<void(const std::shared_ptr<RelayConnection>&)> onClose = nullptr;
    };

    // Takes over the accepted socket; the connection's work runs on that socket's executor. The
    // access providers are shared by every connection of one relay.
    RelayConnection(asio::ip::tcp::socket client, std::shared_ptr<const RelayAccess> access,
                    Limits limits, Events events);
    ~RelayConnection();

    RelayConnection(const RelayConnection&) = delete;
    RelayConnection& operator=(const RelayConnection&) = delete;

    void start();
    // Closes at once unless the first head has been admitted: room for a newcomer is made by
    // closing a connection still waiting for its head. Any thread.
    void evict();
    // Closes at once. On the connection's thread only.
    void close();

    // Whether its first head was refused for the peer's fault: no valid token, or a head that
    // breaks the protocol (a refused route or port is no fault). On the connection's thread.
    bool faulted() const { return faulted_; }

    // When the connection next needs the owner's sweep: the end of the running time limit, or
    // earlier the start of the client watch; kNoDeadline when neither is due. On the connection's
    // thread.
    Deadline deadline() const {
        return std::min(deadline_, watch_ == Watch::due ? watchFrom_ : kNoDeadline);
    }
    // Called by the owner's sweep once deadline() has passed, on the connection's thread: the
    // client watch starts when due; a running time limit that has passed ends the connection (a
    // head that never completed is logged).
    void expire();

private:
    enum class Phase {
        readingHead,      // collecting the first request head
        refusing,         // the head was refused: the refusal is being sent
        answering,        // an admitted request answered by the relay itself
        connecting,       // the backend's socket connecting, the head going to it
        awaitingResponse, // the request going to the backend; nothing of the response sent yet
        responding,       // the response passing to the client
        piping,           // protocols switched: bytes both ways until either side ends
        lingering,        // ended: the client's side shut down, what it still sends discarded
        closed,
    };
    // The watch on the client's side while a response is awaited or passing (see requestSent).
    enum class Watch {
        off,     // not armed
        due,     // to be armed at watchFrom_ by the owner's sweep
        waiting, // a wait for the client's socket is in flight
        stopped, // never again: the upgraded pipe reads the client
    };

    // Whether the first head was admitted: eviction no longer closes the connection.
    bool admitted() const { return phase_ != Phase::readingHead && phase_ != Phase::refusing; }
    // Whether the connection is ending: completions of the request's moves do nothing more.
    bool ending() const {
        return phase_ == Phase::refusing || phase_ == Phase::answering ||
               phase_ == Phase::lingering || phase_ == Phase::closed;
    }

    // The events of a pump of this connection: the end of its source ends the connection, or
    // (`endsResponse`) only the response.
    RelayPump::Events pumpEvents(bool endsResponse);

    void startLimit(RelayLimit limit, std::chrono::milliseconds length);
    void stopLimit();

    // Reads what the client has sent of its head, and waits for more only when nothing was there.
    void readHead();
    void waitForHead();
    // `n` bytes of the head read into the buffer (`ec`: how the read ended); whether more must
    // be read.
    bool headBytes(std::size_t n, std::error_code ec);
    void handleHead(const std::string& head, const std::string& remainder);
    // Sends a refusal of the head (bodiless), then closes.
    void refuse(std::string_view status);
    // Sends the relay's own answer to an admitted request in place of a response (the backend's
    // side closed first), then closes, or lingers when the client sent more than was read.
    void answer(std::string bytes);
    // Answers the client with `status` and `line`, logged (see answer).
    void fail(std::string_view status, std::string_view line);
    // Opens the backend's socket and connects it, then sends the head (sendHead).
    void connectBackend(RelayForward forward, const std::string& remainder);
    void sendHead();
    void headSent();
    // The backend could not be reached (refused, or any other failure before the head went).
    void backendFailed(bool refused);
    // The request's chunked body was malformed: a 400 while nothing of a response has gone.
    void bodyMalformed();
    void startPipes();
    // The whole request has gone to the backend: the response limit starts, and the client's
    // side is watched from now on.
    void requestSent();
    // Waits for the client's side to become readable: its end or a reset closes the connection;
    // bytes it sends beyond its request are read and dropped (before an upgrade's answer they
    // are left for the new protocol, and the watch stops).
    void watchClient();
    void clientReadable(std::error_code ec);
    void stopWatchingClient();
    void readResponseHead();
    void responseHeadPassed();
    // The read after the response head ended with `ec` after `n` bytes.
    void afterResponseHead(std::error_code ec, std::size_t n);
    // The rest of a response too long to have ended with its first bytes: spliced.
    void spliceResponse();
    // The backend has ended its response: closes, or lingers when the client sent more.
    void finishResponse();
    // Closes at once when nothing the client sent is left unread (closing then cannot reset the
    // connection before the client has read all that was sent). Otherwise the client's side is
    // shut down and what it still sends is read and dropped until it closes, at most
    // Limits::linger: closing over unread bytes would reset the connection and could lose the end
    // of what was sent.
    void closeOrLinger();
    void discardUntilClosed();
    // Whether the client has sent bytes that were not read (more than its request).
    bool clientSentMore();
    // Writes `outgoing_` to `to`, then clears it and runs `next` on this connection; a failed
    // write shuts the relay down.
    void writeOutgoing(asio::ip::tcp::socket& to, std::function<void(RelayConnection&)> next);
    void shutdown();

    asio::ip::tcp::socket client_;
    asio::ip::tcp::socket backend_;
    const std::shared_ptr<const RelayAccess> access_;
    const Limits limits_;
    const Events events_;
    Phase phase_ = Phase::readingHead;
    Watch watch_ = Watch::off;
    RelayLimit limit_ = RelayLimit::none;
    Deadline deadline_ = kNoDeadline;
    // When a due client watch starts (see requestSent).
    Deadline watchFrom_ = kNoDeadline;
    RequestHeadCollector collector_;
    std::optional<ResponseHeadRewriter> rewriter_;
    std::optional<RequestBodyTracker> body_;
    // The request asks to switch protocols (its Connection lines pass to the backend).
    bool upgrade_ = false;
    // The client sent bytes beyond its request (read and dropped while the response was awaited):
    // it may send more, so the connection lingers rather than close at the response's end.
    bool clientSentExtra_ = false;
    std::string outgoing_;
    // Reads of both heads, the first bytes after the response head and what the client sends
    // after the response; never zero-filled.
    std::unique_ptr<std::array<char, 16384>> buffer_;
    std::shared_ptr<RelayPump> up_;
    std::shared_ptr<RelayPump> down_;
    std::uint16_t port_ = 0;
    // Its first head was refused for the peer's fault (see faulted()).
    bool faulted_ = false;
};

} // namespace zelto
