// Feeds the input to the relay's request-body tracker, chunked or of a known length, in reads
// whose sizes come from the input, and checks what may never happen: a body whose end or forwarded
// bytes depend on how the client's bytes were cut into reads; bytes taken after the end or after a
// malformed chunk; a forwarded chunked body that is not itself whole and well formed, or that still
// carries a trailer field, or whose chunks hold other data than the client's; a verdict (whole,
// malformed, waiting for more) other than a plain reading of the whole coding gives; a body of
// known length forwarded other than as it came.
//
// The first byte gives the read size, the second the framing: chunked, a length from the next two
// bytes, or the framing a head in the input announces (the head ends at its empty line).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/services/relay/RelayRequestBody.h"

using namespace zelto;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

// A plain reading of the chunked coding over the whole text at once, as HTTP/1.1 writes it and as
// the relay accepts it: a chunk size of hex digits (over 2^60 refused, as a Content-Length is),
// an optional extension after ";", a blank or a tab, CR LF, the data, CR LF; after the last chunk
// trailer lines up to an empty one.
struct Reading {
    enum class Verdict { whole, malformed, waitingForMore };
    Verdict verdict = Verdict::waitingForMore;
    std::size_t length = 0; // of the coding, when whole
    std::string data;       // the chunks' data
    bool trailerFields = false;
};

Reading readChunked(std::string_view text) {
    constexpr std::uint64_t kLargest = std::uint64_t{1} << 60;
    Reading r;
    std::size_t at = 0;
    const auto more = [&] { return at < text.size(); };
    const auto malformed = [&] {
        r.verdict = Reading::Verdict::malformed;
        return r;
    };
    for (;;) {
        std::uint64_t size = 0;
        std::size_t digits = 0;
        for (; more(); ++at, ++digits) {
            const char c = text[at];
            int value = -1;
            if (c >= '0' && c <= '9')
                value = c - '0';
            else if (c >= 'a' && c <= 'f')
                value = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                value = c - 'A' + 10;
            if (value < 0)
                break;
            if (size > kLargest / 16)
                return malformed();
            size = size * 16 + static_cast<std::uint64_t>(value);
        }
        if (!more())
            return r;
        if (digits == 0)
            return malformed();
        if (text[at] == ';' || text[at] == ' ' || text[at] == '\t') {
            while (more() && text[at] != '\r') {
                if (text[at] == '\n')
                    return malformed();
                ++at;
            }
        }
        if (!more())
            return r;
        if (text[at] != '\r')
            return malformed();
        if (++at; !more())
            return r;
        if (text[at++] != '\n')
            return malformed();
        if (size == 0)
            break;
        if (text.size() - at < size) {
            r.data.append(text.substr(at));
            return r;
        }
        r.data.append(text.substr(at, size));
        at += size;
        for (const char end : {'\r', '\n'}) {
            if (!more())
                return r;
            if (text[at++] != end)
                return malformed();
        }
    }
    // Trailer lines, up to the empty one.
    for (;;) {
        if (!more())
            return r;
        if (text[at] == '\r') {
            if (++at; !more())
                return r;
            if (text[at++] != '\n')
                return malformed();
            r.verdict = Reading::Verdict::whole;
            r.length = at;
            return r;
        }
        r.trailerFields = true;
        while (more() && text[at] != '\r')
            ++at;
        if (!more())
            return r;
        if (++at; !more())
            return r;
        if (text[at++] != '\n')
            return malformed();
    }
}

struct Fed {
    std::size_t taken = 0;
    std::string forward;
    bool done = false;
    bool failed = false;
};

// Feeds `body` in reads of `piece` bytes, as the relay does, until the tracker takes less than a
// whole read (its end, or a malformed chunk).
Fed feed(RelayBodyFraming framing, std::string_view body, std::size_t piece) {
    RequestBodyTracker tracker(framing);
    Fed fed;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const auto read = body.substr(at, piece);
        const std::size_t before = fed.forward.size();
        const std::size_t n = tracker.take(read, fed.forward);
        check(n <= read.size());
        check(fed.forward.size() - before <= n);
        fed.taken += n;
        if (n < read.size()) {
            check(tracker.done() || tracker.failed());
            break;
        }
    }
    fed.done = tracker.done();
    fed.failed = tracker.failed();
    check(!(fed.done && fed.failed));
    // Nothing more is taken after the end or a malformed chunk.
    if (fed.done || fed.failed) {
        std::string more;
        check(tracker.take("0\r\n\r\nGET / HTTP/1.1\r\n\r\n", more) == 0 && more.empty());
    } else {
        check(fed.taken == body.size());
    }
    return fed;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::size_t piece = data[0] % 64 + 1;
    std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

    RelayBodyFraming framing{RelayBodyFraming::Kind::chunked, 0};
    switch (data[1] % 3) {
    case 0:
        break;
    case 1:
        if (input.size() < 2)
            return 0;
        framing = {RelayBodyFraming::Kind::length,
                   static_cast<std::uint64_t>(static_cast<unsigned char>(input[0])) << 8 |
                       static_cast<unsigned char>(input[1])};
        input.remove_prefix(2);
        break;
    default: {
        const auto end = input.find(kHttpHeadEnd);
        if (end == std::string_view::npos)
            return 0;
        const auto announced = relayBodyFraming(input.substr(0, end + kHttpHeadEnd.size()));
        if (!announced)
            return 0;
        framing = *announced;
        input.remove_prefix(end + kHttpHeadEnd.size());
        break;
    }
    }

    // The same body, the same end and the same bytes forwarded however the reads were cut.
    const Fed whole = feed(framing, input, input.size() + 1);
    const Fed cut = feed(framing, input, piece);
    check(whole.taken == cut.taken);
    check(whole.forward == cut.forward);
    check(whole.done == cut.done && whole.failed == cut.failed);

    if (framing.kind == RelayBodyFraming::Kind::length) {
        check(!whole.failed);
        check(whole.done == (framing.length <= input.size()));
        check(whole.forward == input.substr(0, whole.taken));
        check(whole.taken == std::min<std::uint64_t>(framing.length, input.size()));
        return 0;
    }
    // The tracker's verdict is the plain reading's, and it ends the body where that does.
    const Reading client = readChunked(input);
    switch (client.verdict) {
    case Reading::Verdict::whole:
        check(whole.done && whole.taken == client.length);
        break;
    case Reading::Verdict::malformed:
        check(whole.failed);
        break;
    case Reading::Verdict::waitingForMore:
        check(!whole.done && !whole.failed && whole.taken == input.size());
        break;
    }
    if (whole.done) {
        // What the backend gets is a whole chunked body of the client's data without trailer
        // fields; read again it ends at its last byte and forwards itself unchanged.
        const Reading backend = readChunked(whole.forward);
        check(backend.verdict == Reading::Verdict::whole);
        check(backend.length == whole.forward.size());
        check(!backend.trailerFields);
        check(backend.data == client.data);
        const Fed again = feed(framing, whole.forward, whole.forward.size() + 1);
        check(again.done && again.taken == whole.forward.size());
        check(again.forward == whole.forward);
    }
    return 0;
}
