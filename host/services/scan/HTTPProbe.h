#pragma once
// One probe of a local port: does something on 127.0.0.1:<port> answer "GET /" with an HTTP
// response, and what is its page's title? The whole response (or its first 64 KiB of body) must
// arrive within the time limit; a connection error, a reply that is not HTTP or a late one counts
// as no answer. Redirects are not followed: a redirect is an answer like any other status.
//
// Threads: `HTTPProbe::start` runs on the thread of the io_context it is given (the scanner's
// queue), and calls its completion there, exactly once.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace asio {
class io_context;
} // namespace asio

namespace zelto {

// Reads a probe's response as it arrives: the status line, the head, and the body framed by
// Content-Length, chunked transfer coding or the end of the stream.
class ProbeResponseReader {
public:
    // The part of the body that is looked at for a title.
    static constexpr std::size_t kBodyLimit = 65536;

    enum class State { needMore, answered, notHTTP };

    // One read; `ended` when the server closed its side after it.
    State feed(std::string_view data, bool ended);
    // After `answered`: up to kBodyLimit bytes of the body, de-chunked.
    const std::string& body() const { return body_; }

private:
    State parseHead();
    State takeBody(bool ended);

    enum class Framing { none, length, chunked, untilEnd };
    std::string buffer_;
    std::string body_;
    bool headDone_ = false;
    Framing framing_ = Framing::none;
    std::uint64_t remaining_ = 0;
    State state_ = State::needMore;
};

struct ProbeResult {
    bool answered = false;
    std::optional<std::string> title;
};

class HTTPProbe {
public:
    static void start(asio::io_context& context, std::uint16_t port,
                      std::chrono::milliseconds timeout,
                      std::function<void(ProbeResult)> completion);
};

} // namespace zelto
