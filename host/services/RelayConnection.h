#pragma once
// One relayed connection: the relay's side of one TCP connection from a client's browser. It
// collects the first request head (15 s limit, 64 KiB), lets the head decisions refuse it or route
// it, connects to 127.0.0.1 at the requested port (5 s limit), sends the rewritten head and the
// request's body, and then copies the response to the client, editing only its head.
//
// One request per connection: only the body the head announces (Content-Length or chunked) goes
// to the backend; whatever the client sends after it is never read, and once the backend has
// ended its response the connection closes (the client's side is shut down first, so the end of
// the response reaches it). An upgrade request answered "101 Switching Protocols" instead becomes
// a two-way pipe until either side ends.
//
// Bytes are moved by splice(2) through a pipe, so a large upload or download never enters the
// relay's memory; a chunked body, which must be read to find its end, and a machine without
// pipes are copied through a 256 KiB buffer. The first read after the response head goes
// through the connection's small buffer: most responses have ended by then and need no pipe.
//
//   reading head -- head complete --> connecting -- sent --> request body, response
//   reading head -- too large / refused --> refusing -- response sent --> closed
//   response -- backend ends --> closing (client's side shut down, its last bytes discarded)
//   response -- 101 to an upgrade --> piping both ways
//   any -- error, head or connect time limit, eviction --> closed
//
// Each direction has at most one read or one write in flight, and reads again only when the last
// bytes were handed on, so a slow side holds back the other instead of filling memory.
//
// Threads: everything of the connection runs where the accepted socket's completions run (the
// relay's own queue): both sockets, the timers and every completion, so a request goes from
// accept to the backend and through the splice on one thread, never waking another. From there it
// calls the access providers (the trust store's published snapshot and the allowlist). `onAdmitted`
// and `onClose` run there too, `onClose` once, when the connection closes. `start` and `evict` may
// be called from any thread.
#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/services/RelayRequestHead.h"
#include "host/services/RelayResponseHead.h"

namespace zelto {

class RelayConnection final : public std::enable_shared_from_this<RelayConnection> {
public:
    struct Limits {
        // From the start until the request head is complete.
        std::chrono::milliseconds head{15000};
        // For the backend's connection to be established.
        std::chrono::milliseconds connect{5000};
        // After the response, for the client to close its side before the connection closes.
        std::chrono::milliseconds linger{2000};
    };

    // Takes over the accepted socket; the connection's work runs on that socket's executor.
    RelayConnection(asio::ip::tcp::socket client, RelayAccess access, Limits limits);
    ~RelayConnection();

    RelayConnection(const RelayConnection&) = delete;
    RelayConnection& operator=(const RelayConnection&) = delete;

    // Set once, before start(). `onAdmitted` when the first head has been admitted (it is sent
    // on to a backend); `onClose` once, when the connection closes.
    std::function<void(const std::shared_ptr<RelayConnection>&)> onAdmitted;
    std::function<void(const std::shared_ptr<RelayConnection>&)> onClose;

    void start();
    // Closes at once unless the first head has been admitted: room for a newcomer is made by
    // closing a connection still waiting for its head. Any thread.
    void evict();
    // Closes at once. On the connection's thread only.
    void close();

private:
    class Pump;

    void readHead();
    void handleHead(const std::string& head, const std::string& remainder);
    void reject(std::string_view status);
    void connectBackend(RelayForward forward, const std::string& remainder);
    void startPipes();
    void readResponseHead();
    void responseHeadPassed();
    // The rest of a response too long to have ended with its first bytes: spliced.
    void spliceResponse();
    // The backend has ended its response: the client's side is shut down, and what it still sends
    // is read and dropped until it closes (closing with unread bytes would reset the connection
    // and could lose the end of the response), at most Limits::linger.
    void finishResponse();
    void discardUntilClosed();
    // Writes `outgoing_` to `to`, then clears it and runs `next` on this connection; a failed
    // write shuts the relay down.
    void writeOutgoing(asio::ip::tcp::socket& to, std::function<void(RelayConnection&)> next);
    void shutdown();

    asio::ip::tcp::socket client_;
    asio::ip::tcp::socket backend_;
    asio::steady_timer headTimer_;
    asio::steady_timer connectTimer_;
    asio::steady_timer lingerTimer_;
    const RelayAccess access_;
    const Limits limits_;
    RequestHeadCollector collector_;
    std::optional<ResponseHeadRewriter> rewriter_;
    std::optional<RequestBodyTracker> body_;
    bool upgrade_ = false;
    std::string outgoing_;
    // Reads of both heads, the first bytes after the response head and what the client sends
    // after the response; never zero-filled.
    std::unique_ptr<std::array<char, 16384>> buffer_;
    std::shared_ptr<Pump> up_;
    std::shared_ptr<Pump> down_;
    bool headComplete_ = false;
    bool admitted_ = false;
    bool finishing_ = false;
    bool closed_ = false;
};

} // namespace zelto
