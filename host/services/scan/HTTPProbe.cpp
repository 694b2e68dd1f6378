/*
 * Probes one loopback port with a single GET: HTTPProbe::start builds a Probe that connects,
 * writes and reads, handing each read to a ProbeResponseReader until it reports an answer or
 * rejects the bytes. The reader skips interim heads, picks the body's framing from the final head
 * and keeps at most kBodyLimit body bytes. The timer, connection errors and every handler meet in
 * finish, which runs the completion once.
 */
#include "host/services/scan/HTTPProbe.h"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <array>
#include <memory>

#include "host/services/relay/HTTPStatusLine.h"
#include "host/services/scan/ServiceListing.h"
#include "kit/base/AsciiText.h"
#include "kit/base/Utf8.h"

namespace zelto {

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";
// A head longer than this is not taken for a web server's.
constexpr std::size_t kHeadLimit = 65536;

// Parses bare hex digits; at most 15 of them keep the value below 2^60, so adding a chunk's
// two-byte line end cannot overflow. An empty string or any non-hex character gives nothing.
std::optional<std::uint64_t> hexadecimal(std::string_view text) {
    if (text.empty() || text.size() > 15)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        const int digit = hexDigitValue(c);
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + static_cast<std::uint64_t>(digit);
    }
    return value;
}

} // namespace

ProbeResponseReader::State ProbeResponseReader::feed(std::string_view data, bool ended) {
    // A result other than needMore is final: later reads are ignored and the same result comes
    // back.
    if (state_ != State::needMore)
        return state_;
    buffer_.append(data);
    if (!headDone_) {
        state_ = parseHead();
        if (state_ != State::needMore)
            return state_;
        // No head end yet: a closed stream or more than kHeadLimit held bytes means the reply is
        // not HTTP.
        if (!headDone_) {
            if (ended || buffer_.size() > kHeadLimit)
                state_ = State::notHTTP;
            return state_;
        }
    }
    return state_ = takeBody(ended);
}

ProbeResponseReader::State ProbeResponseReader::parseHead() {
    for (;;) {
        // Five bytes are enough to reject a reply not starting with "HTTP/" before any head end
        // arrives.
        if (buffer_.size() >= 5 && !buffer_.starts_with("HTTP/"))
            return State::notHTTP;
        const auto end = buffer_.find(kHeadEnd);
        if (end == std::string::npos)
            return State::needMore;
        const std::string_view head = std::string_view(buffer_).substr(0, end);
        const auto firstBreak = head.find("\r\n");
        const auto status = httpStatusCode(head.substr(0, firstBreak));
        if (!status)
            return State::notHTTP;
        const int code = *status;
        if (code >= 100 && code < 200) {
            // An interim answer; the final one follows.
            buffer_.erase(0, end + kHeadEnd.size());
            continue;
        }
        // Without a length or chunked header the body runs to the end of the stream; 204 and 304
        // have no body, so their header lines are not read.
        framing_ = Framing::untilEnd;
        if (code == 204 || code == 304)
            framing_ = Framing::none;
        std::string_view rest =
            firstBreak == std::string_view::npos ? std::string_view{} : head.substr(firstBreak + 2);
        while (framing_ != Framing::none && !rest.empty()) {
            const auto next = rest.find("\r\n");
            const std::string_view line = rest.substr(0, next);
            rest.remove_prefix(next == std::string_view::npos ? rest.size() : next + 2);
            const auto colon = line.find(':');
            if (colon == std::string_view::npos)
                continue;
            const std::string name = asciiLowercased(trimSpacesAndTabsAscii(line.substr(0, colon)));
            const std::string_view value = trimSpacesAndTabsAscii(line.substr(colon + 1));
            // Chunked framing wins whichever header comes first: a later Content-Length is ignored
            // and a later chunked replaces it. A Content-Length that is not a decimal number
            // rejects the reply.
            if (name == "transfer-encoding" &&
                asciiLowercased(value).find("chunked") != std::string::npos) {
                framing_ = Framing::chunked;
            } else if (name == "content-length" && framing_ != Framing::chunked) {
                const auto length = asciiDecimal(value);
                if (!length)
                    return State::notHTTP;
                framing_ = Framing::length;
                remaining_ = *length;
            }
        }
        buffer_.erase(0, end + kHeadEnd.size());
        headDone_ = true;
        return State::needMore;
    }
}

ProbeResponseReader::State ProbeResponseReader::takeBody(bool ended) {
    // Appends only what fits under kBodyLimit, so body_ never grows past it while the bytes beyond
    // it are still consumed.
    auto keep = [this](std::string_view bytes) {
        const std::size_t room = kBodyLimit - body_.size();
        body_.append(bytes.substr(0, std::min(room, bytes.size())));
    };
    switch (framing_) {
    case Framing::none:
        return State::answered;
    case Framing::untilEnd:
        keep(buffer_);
        buffer_.clear();
        return ended || body_.size() >= kBodyLimit ? State::answered : State::needMore;
    case Framing::length: {
        const auto take =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buffer_.size()));
        keep(std::string_view(buffer_).substr(0, take));
        buffer_.erase(0, take);
        remaining_ -= take;
        if (remaining_ == 0 || body_.size() >= kBodyLimit)
            return State::answered;
        // A stream that ends before all Content-Length bytes arrived, and before the limit filled,
        // is no answer.
        return ended ? State::notHTTP : State::needMore;
    }
    case Framing::chunked:
        // Each pass takes one chunk: a hex size line with any ";" extension dropped, then that
        // many bytes and two more. For "5\r\nhello\r\n0\r\n" the first pass keeps "hello" and
        // erases 10 bytes, the second reads size 0 and answers; trailers are not read.
        for (;;) {
            if (body_.size() >= kBodyLimit)
                return State::answered;
            const auto lineEnd = buffer_.find("\r\n");
            if (lineEnd == std::string::npos)
                return ended ? State::notHTTP : State::needMore;
            std::string_view sizeText = std::string_view(buffer_).substr(0, lineEnd);
            sizeText = trimSpacesAndTabsAscii(sizeText.substr(0, sizeText.find(';')));
            const auto size = hexadecimal(sizeText);
            if (!size)
                return State::notHTTP;
            if (*size == 0)
                return State::answered;
            // The chunk is taken only once its data and the two bytes after it have all arrived.
            if (buffer_.size() - lineEnd - 2 < *size + 2)
                return ended ? State::notHTTP : State::needMore;
            keep(std::string_view(buffer_).substr(lineEnd + 2, static_cast<std::size_t>(*size)));
            buffer_.erase(0, lineEnd + 2 + static_cast<std::size_t>(*size) + 2);
        }
    }
    return State::notHTTP;
}

namespace {

// Every handler of one probe captures a shared_ptr to it, so the Probe lives until the last
// pending handler has run.
struct Probe : std::enable_shared_from_this<Probe> {
    Probe(asio::io_context& context, std::function<void(ProbeResult)> completion)
        : socket(context), timer(context), completion(std::move(completion)) {}

    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    std::function<void(ProbeResult)> completion;
    ProbeResponseReader reader;
    std::string request;
    std::array<char, 16384> buffer{};
    bool finished = false;

    // Cancelling the timer and closing the socket make pending handlers run with an error; they
    // return on finished. The completion is moved out before it is called.
    void finish(ProbeResult result) {
        if (finished)
            return;
        finished = true;
        std::error_code ignored;
        timer.cancel();
        socket.close(ignored);
        auto done = std::move(completion);
        done(std::move(result));
    }

    void answered() {
        // Any final status, 404 included, counts as an answer; the title is looked for only in the
        // kept body.
        ProbeResult result{true, std::nullopt};
        const auto& body = reader.body();
        // A body cut inside a character at the limit is no text either.
        if (!body.empty() && isValidUtf8(body))
            result.title = extractPageTitle(body);
        finish(std::move(result));
    }

    void read() {
        socket.async_read_some(asio::buffer(buffer),
                               [self = shared_from_this()](std::error_code ec, std::size_t n) {
                                   if (self->finished)
                                       return;
                                   // End of stream is no error here: it tells the reader the body
                                   // ended; any other error ends the probe without an answer.
                                   const bool ended = ec == asio::error::eof;
                                   if (ec && !ended) {
                                       self->finish({});
                                       return;
                                   }
                                   switch (self->reader.feed({self->buffer.data(), n}, ended)) {
                                   case ProbeResponseReader::State::answered:
                                       self->answered();
                                       return;
                                   case ProbeResponseReader::State::notHTTP:
                                       self->finish({});
                                       return;
                                   case ProbeResponseReader::State::needMore:
                                       if (ended)
                                           self->finish({});
                                       else
                                           self->read();
                                       return;
                                   }
                               });
    }
};

} // namespace

void HTTPProbe::start(asio::io_context& context, std::uint16_t port,
                      std::chrono::milliseconds timeout,
                      std::function<void(ProbeResult)> completion) {
    auto probe = std::make_shared<Probe>(context, std::move(completion));
    // Connection: close asks the server to end the stream after its response, which lets a body
    // framed by the stream's end finish before the timeout.
    probe->request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
    // The timer starts before connecting, so one limit covers connecting, writing and reading; a
    // cancelled wait reports an error and does nothing.
    probe->timer.expires_after(timeout);
    probe->timer.async_wait([probe](std::error_code ec) {
        if (!ec)
            probe->finish({});
    });
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    probe->socket.async_connect(endpoint, [probe](std::error_code ec) {
        if (probe->finished)
            return;
        if (ec) {
            probe->finish({});
            return;
        }
        asio::async_write(probe->socket, asio::buffer(probe->request),
                          [probe](std::error_code ec, std::size_t) {
                              if (probe->finished)
                                  return;
                              if (ec) {
                                  probe->finish({});
                                  return;
                              }
                              probe->read();
                          });
    });
}

} // namespace zelto
