/*
 * Moves one direction's bytes between two sockets, either through a kernel pipe with splice(2) or
 * through a buffer with asio reads and writes. The constructor makes the pipe unless the body is
 * chunked. run takes the splice path when the pipe exists and both sockets can be made
 * non-blocking, and otherwise uses copy. splice keeps the count of bytes sitting in the pipe in
 * inPipe_ and gives control to wait, or to a posted call, whenever it stops. Every completion
 * first checks stopped and carries events_.hold(). With a tracker, both paths stop once bodyDone
 * finds the body passed, which sets finished_.
 */
#include "host/services/relay/RelayPump.h"

#include <asio/post.hpp>
#include <asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "host/services/relay/RelayIo.h"
#include "host/services/relay/RelayRequestBody.h"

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
    // take must see every byte of a chunked body to find its end, and splice moves bytes without
    // looking at them, so no pipe is made and run uses copy.
    if (body_ && body_->chunked())
        return; // read through a buffer, to find where it ends
    int ends[2];
    // If pipe2 fails, pipeRead_ stays empty and run falls back to copy.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    pipeRead_ = OwnedFd(ends[0]);
    pipeWrite_ = OwnedFd(ends[1]);
    ::fcntl(pipeWrite_.get(), F_SETPIPE_SZ, kPipeSize); // a smaller pipe only means more moves
    // The size is read back because the request may be capped or refused. On -1, chunk_ becomes
    // 65536; otherwise it is the most that one splice into the pipe asks for.
    const int size = ::fcntl(pipeWrite_.get(), F_GETPIPE_SZ);
    chunk_ = size > 0 ? static_cast<std::size_t>(size) : 65536;
}

RelayPump::~RelayPump() = default;

void RelayPump::closePipe() {
    pipeRead_.reset();
    pipeWrite_.reset();
}

void RelayPump::run() {
    if (!pipeRead_) {
        copy();
        return;
    }
    // splice(2) must find both sockets non-blocking, or a move would stall the relay's thread.
    std::error_code ec;
    from_.native_non_blocking(true, ec);
    if (!ec)
        to_.native_non_blocking(true, ec);
    // If either socket could not be made non-blocking, the pipe is released and the buffered path
    // takes over.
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
    using Kind = RelayIoStep::Kind;
    std::size_t moved = 0;
    while (moved < kTurnBytes) {
        // The pipe is refilled only once it is empty, so inPipe_ always counts exactly the bytes
        // waiting in it.
        if (inPipe_ == 0) {
            if (bodyDone())
                return;
            std::size_t want = chunk_;
            // The read is capped so that bytes past the body never enter the pipe. For example,
            // with 100 body bytes left and chunk_ at 1 MiB, at most 100 are asked for.
            if (body_)
                want = static_cast<std::size_t>(
                    std::min<std::uint64_t>(want, body_->remainingLength()));
            const auto in = relayIoStep([&] {
                return ::splice(from_.native_handle(), nullptr, pipeWrite_.get(), nullptr, want,
                                SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            });
            switch (in.kind) {
            case Kind::moved:
                inPipe_ = in.bytes;
                if (body_)
                    body_->passed(inPipe_);
                continue;
            case Kind::ended:
                events_.ended();
                return;
            // Returning here ends this turn. The wait's completion calls splice again, which first
            // drains any bytes left in the pipe.
            case Kind::wouldBlock:
                wait(from_, asio::socket_base::wait_read);
                return;
            case Kind::failed:
                events_.failed();
                return;
            }
        }
        // A partial move lowers inPipe_ and loops, so the rest is sent before more is read.
        const auto out = relayIoStep([&] {
            return ::splice(pipeRead_.get(), nullptr, to_.native_handle(), nullptr, inPipe_,
                            SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        });
        switch (out.kind) {
        case Kind::moved:
            inPipe_ -= out.bytes;
            moved += out.bytes;
            continue;
        case Kind::wouldBlock:
            wait(to_, asio::socket_base::wait_write);
            return;
        case Kind::ended: // the pipe held bytes: a move of none is a fault
        case Kind::failed:
            events_.failed();
            return;
        }
    }
    // After kTurnBytes (8 MiB) in one turn, splice is posted rather than looped, so other handlers
    // on the executor run first.
    asio::post(from_.get_executor(),
               [self = shared_from_this(), keep = events_.hold()] { self->splice(); });
}
void RelayPump::wait(asio::ip::tcp::socket& socket, asio::socket_base::wait_type type) {
    // The handler checks stopped before it touches the sockets, because the owner may be ending
    // the connection while the wait is pending.
    socket.async_wait(type, [self = shared_from_this(), keep = events_.hold()](std::error_code ec) {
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
    if (bodyDone())
        return;
    // The 256 KiB buffer is allocated on the first copy and reused after that. Only the n bytes
    // each read returns are ever used.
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
                // forward_ is cleared on every read, so it holds only that read's body bytes when
                // the write starts.
                self->forward_.clear();
                self->body_->take({self->buffer_->data(), n}, self->forward_);
                if (self->body_->failed()) {
                    self->events_.malformed();
                    return;
                }
                // n now counts the bytes to forward. It can be 0, for example when a read held
                // only trailer fields or bytes after the body.
                n = self->forward_.size();
            }
            // With nothing to write, reading starts again; copy checks bodyDone first, so a
            // finished body stops here.
            if (n == 0) {
                self->copy();
                return;
            }
            const char* bytes = self->body_ ? self->forward_.data() : self->buffer_->data();
            // async_write completes only after all n bytes are written, and the next read starts
            // only then, so buffer_ and forward_ are not reused while being sent.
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
