#pragma once
// One direction of a relayed connection: the bytes from one socket to the other, through a pipe
// with splice(2), or through a buffer when no pipe could be made or the bytes must be looked at.
// With a body tracker it moves a request's body and stops where the body ends (a chunked body's
// trailer fields are dropped); without one it moves everything until the end of the stream.
//
// The pump only moves bytes; what an end or an error means is its owner's (RelayConnection's)
// to decide, through the events it is given.
//
// Threads: made, run and destroyed on the connection's queue, where its socket completions run
// too; every event is called there. Lifetime: the owner keeps the pump and both sockets alive;
// each wait of the pump holds what `hold` returns (the owner), so the owner outlives it.
#include <asio/ip/tcp.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "host/base/OwnedFd.h"

namespace zelto {

class RequestBodyTracker;

class RelayPump : public std::enable_shared_from_this<RelayPump> {
public:
    struct Events {
        // The connection is ending: the pump does nothing more.
        std::function<bool()> stopped;
        // `from` ended its stream.
        std::function<void()> ended;
        // A move failed: the connection ends.
        std::function<void()> failed;
        // With a body tracker: the chunked coding was malformed (where the body ends cannot be
        // known); nothing more was sent.
        std::function<void()> malformed;
        // With a body tracker: the whole body has gone on.
        std::function<void()> bodyPassed;
        // What each wait keeps alive.
        std::function<std::shared_ptr<void>()> hold;
    };

    RelayPump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, RequestBodyTracker* body,
              Events events);
    ~RelayPump();
    RelayPump(const RelayPump&) = delete;
    RelayPump& operator=(const RelayPump&) = delete;

    // Starts moving; returns once a side would block (the rest runs from its completions).
    void run();
    // The body has passed (or there was none): nothing more is read.
    bool finished() const { return finished_; }
    // Lets go of the pipe at once (the owner is closing both sockets).
    void closePipe();

private:
    // Moves bytes until one side would block, then waits for it.
    void splice();
    void wait(asio::ip::tcp::socket& socket, asio::socket_base::wait_type type);
    // The buffered way: a read, then its write.
    void copy();
    // Whether the body has passed, telling the owner the first time.
    bool bodyDone();

    asio::ip::tcp::socket& from_;
    asio::ip::tcp::socket& to_;
    RequestBodyTracker* const body_;
    const Events events_;
    // The pipe's two ends; none when the bytes go through the buffer.
    OwnedFd pipeRead_;
    OwnedFd pipeWrite_;
    std::size_t chunk_ = 65536;
    std::size_t inPipe_ = 0;
    bool finished_ = false;
    std::unique_ptr<std::array<char, 262144>> buffer_; // not zero-filled
    // The bytes of a read that belong to the body and go on (a trailer does not).
    std::string forward_;
};

} // namespace zelto
