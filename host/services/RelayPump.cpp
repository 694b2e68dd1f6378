/*
 * Moves the bytes of one direction of a relayed connection from one socket to the other. With a
 * pipe it alternates splice(2) from the source into the pipe and from the pipe into the
 * destination; without one, or for a chunked body, it reads into a 256 KiB buffer and writes each
 * read fully before reading again. A body tracker, when given, limits what is moved to the
 * request's body and reports its end through bodyPassed. The source's end is reported as ended and
 * any error as failed. Every asynchronous step holds the pump and events_.hold() and checks
 * stopped() first, so a stopped owner ends the work.
 */
#include "host/services/RelayPump.h"

#include <asio/post.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host/base/Log.h"
#include "host/services/RelayRequestBody.h"

namespace zelto {

namespace {

// A pipe for splice(2), as large as the system lets us have: fewer, larger moves.
constexpr int kPipeSize = 1 << 20;
// Bytes moved in one go before other connections on the same thread get a turn.
constexpr std::size_t kTurnBytes = 8u << 20;

} // namespace

RelayPump::RelayPump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                     RequestBodyTracker* body, Events events)
    : from_(from), to_(to), body_(body), events_(std::move(events)) {
    // The end of a chunked body can only be found by reading its chunk framing, which splice never
    // shows the relay.
    if (body_ && body_->chunked())
        return; // read through a buffer, to find where it ends
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Without a pipe, run() copies instead of splicing.
        pipe_[0] = pipe_[1] = -1;
        return;
    }
    ::fcntl(pipe_[1], F_SETPIPE_SZ, kPipeSize); // a smaller pipe only means more moves
    const int size = ::fcntl(pipe_[1], F_GETPIPE_SZ);
    // Moves are sized to what the pipe really holds, which may be less than kPipeSize; 64 KiB is
    // used if the size can't be read.
    chunk_ = size > 0 ? static_cast<std::size_t>(size) : 65536;
}

RelayPump::~RelayPump() {
    closePipe();
}

void RelayPump::closePipe() {
    for (int& fd : pipe_) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void RelayPump::run() {
    if (pipe_[0] < 0) {
        copy();
        return;
    }
    // splice(2) must find both sockets non-blocking, or a move would stall the relay's thread.
    std::error_code ec;
    from_.native_non_blocking(true, ec);
    if (!ec)
        to_.native_non_blocking(true, ec);
    // If either socket can't be switched, the pipe is closed and the pump copies instead.
    if (ec) {
        closePipe();
        copy();
        return;
    }
    splice();
}

bool RelayPump::bodyDone() {
    if (!body_ || !body_->done())
        return false;
    finished_ = true;
    events_.bodyPassed();
    return true;
}

void RelayPump::splice() {
    if (events_.stopped())
        return;
    std::size_t moved = 0;
    while (moved < kTurnBytes) {
        // The pipe is refilled only once it is empty, so at most one pipe's worth is held between
        // the sockets.
        if (inPipe_ == 0) {
            if (bodyDone())
                return;
            // With a body, no more than it still announces is taken, so the bytes after it stay
            // unread in the socket: with a 1 MiB pipe and 300 body bytes left, want is 300.
            std::size_t want = chunk_;
            if (body_)
                want = static_cast<std::size_t>(
                    std::min<std::uint64_t>(want, body_->remainingLength()));
            const auto n = ::splice(from_.native_handle(), nullptr, pipe_[1], nullptr, want,
                                    SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                inPipe_ = static_cast<std::size_t>(n);
                if (body_)
                    body_->passed(inPipe_);
            } else if (n == 0) {
                events_.ended(); // the end of the stream
                return;
            } else if (errno == EAGAIN) {
                wait(from_, asio::socket_base::wait_read);
                return;
            } else if (errno != EINTR) {
                events_.failed();
                return;
            }
            continue;
        }
        // Drains what the pipe holds; a partial write leaves the rest counted in inPipe_ for the
        // next pass.
        const auto n = ::splice(pipe_[0], nullptr, to_.native_handle(), nullptr, inPipe_,
                                SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (n > 0) {
            inPipe_ -= static_cast<std::size_t>(n);
            moved += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            wait(to_, asio::socket_base::wait_write);
            return;
        } else if (n == 0 || errno != EINTR) {
            events_.failed();
            return;
        }
    }
    // After 8 MiB written in this turn, the rest is posted so that other connections on the thread
    // can run.
    asio::post(from_.get_executor(),
               [self = shared_from_this(), keep = events_.hold()] { self->splice(); });
}

void RelayPump::wait(asio::ip::tcp::socket& socket, asio::socket_base::wait_type type) {
    socket.async_wait(type, [self = shared_from_this(), keep = events_.hold()](std::error_code ec) {
        // Stopped while waiting: the owner is finishing, so nothing more is done.
        if (self->events_.stopped())
            return;
        if (ec) {
            self->events_.failed();
            return;
        }
        self->splice();
    });
}

void RelayPump::copy() {
    // The body check comes before each read, so nothing past a finished body is read.
    if (bodyDone())
        return;
    if (!buffer_)
        buffer_ = std::make_unique_for_overwrite<std::array<char, 262144>>();
    from_.async_read_some(
        asio::buffer(*buffer_),
        [self = shared_from_this(), keep = events_.hold()](std::error_code ec, std::size_t n) {
            if (self->events_.stopped())
                return;
            if (ec == asio::error::eof) {
                self->events_.ended();
                return;
            }
            if (ec) {
                self->events_.failed();
                return;
            }
            // Of a body, only its own bytes go on; what follows it is dropped.
            if (self->body_) {
                // take() strips the chunk framing and stops at the body's end, putting only the
                // body's bytes into forward_.
                self->forward_.clear();
                self->body_->take({self->buffer_->data(), n}, self->forward_);
                if (self->body_->failed()) {
                    Log::relay.v("relay: malformed chunked request body");
                    self->events_.failed();
                    return;
                }
                n = self->forward_.size();
            }
            // A read that carried only framing forwards nothing, so the pump simply reads again.
            if (n == 0) {
                self->copy();
                return;
            }
            const char* bytes = self->body_ ? self->forward_.data() : self->buffer_->data();
            // The next read starts only after the whole write has completed, so a slow destination
            // holds back the source.
            asio::async_write(self->to_, asio::buffer(bytes, n),
                              [self, keep](std::error_code ec, std::size_t) {
                                  if (self->events_.stopped())
                                      return;
                                  if (ec)
                                      self->events_.failed();
                                  else
                                      self->copy();
                              });
        });
}

} // namespace zelto
