/*
 * Finds where a request's body ends and follows it byte by byte. relayBodyFraming skips the
 * request line, scans header lines up to the empty line, and refuses any framing that another
 * parser could read differently. Its result sets up a RequestBodyTracker. For a length body, the
 * tracker counts remaining_ down through take, or through passed when the bytes went by splice.
 * For a chunked body, take feeds each byte outside chunk data to step, uses remaining_ for the
 * current chunk's size, and appends the body's bytes to forward until done or failed.
 */
#include "host/services/relay/RelayRequestBody.h"

#include <algorithm>
#include <string>
#include <vector>

#include "kit/base/AsciiText.h"

namespace zelto {

namespace {

// Larger lengths are refused rather than risk an overflow.
constexpr std::uint64_t kMaxLength = std::uint64_t{1} << 60;

// Empty items are dropped after trimming; for example " gzip , ,chunked" gives "gzip" and
// "chunked".
std::vector<std::string_view> commaItems(std::string_view value) {
    std::vector<std::string_view> items;
    for (;;) {
        const auto comma = value.find(',');
        const auto item = trimSpacesAndTabsAscii(value.substr(0, comma));
        if (!item.empty())
            items.push_back(item);
        if (comma == std::string_view::npos)
            return items;
        value.remove_prefix(comma + 1);
    }
}

} // namespace

std::optional<RelayBodyFraming> relayBodyFraming(std::string_view head) {
    // The request line first; then one header per line up to the empty line.
    auto lineEnd = head.find(kHttpLineEnd);
    // A head with no line end has no header lines, so it is framed as a body of length 0.
    if (lineEnd == std::string_view::npos)
        return RelayBodyFraming{};
    head.remove_prefix(lineEnd + kHttpLineEnd.size());
    std::optional<std::uint64_t> length;
    std::vector<std::string> codings;
    bool sawLength = false;
    bool sawCoding = false;
    while (!head.empty()) {
        lineEnd = head.find(kHttpLineEnd);
        const auto line = head.substr(0, lineEnd);
        // A last line without CR LF is still read; an empty line ends the headers.
        head.remove_prefix(lineEnd == std::string_view::npos ? head.size()
                                                             : lineEnd + kHttpLineEnd.size());
        if (line.empty())
            break;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        // The name is trimmed before it is compared, so " content-length" still counts as a
        // framing header and reaches the check for a leading blank.
        const auto name = asciiLowercased(trimSpacesAndTabsAscii(line.substr(0, colon)));
        const auto value = line.substr(colon + 1);
        const bool framing = name == "content-length" || name == "transfer-encoding";
        // A line that begins with a blank continues the one before it for some parsers.
        if (framing && (line.front() == ' ' || line.front() == '\t'))
            return std::nullopt;
        if (name == "content-length") {
            // One decimal number on one line. A list, even of equal values, and a second line are
            // refused rather than replaced by the one value: the relay forwards the lines as
            // received, and a backend that took the first item or the last line, or refused the
            // list itself, must never frame the body otherwise than the relay did.
            if (sawLength)
                return std::nullopt;
            sawLength = true;
            // A value that asciiDecimal does not return as a number, or one above kMaxLength,
            // refuses the head.
            length = asciiDecimal(trimSpacesAndTabsAscii(value));
            if (!length || *length > kMaxLength)
                return std::nullopt;
        } else if (name == "transfer-encoding") {
            sawCoding = true;
            // Items from several Transfer-Encoding lines join one list in the order received, so
            // "chunked" must be the last item of the last line.
            for (auto item : commaItems(value))
                codings.push_back(asciiLowercased(item));
        }
    }
    if (sawCoding) {
        // "gzip, chunked" is accepted. "chunked, gzip", "chunked, chunked", an empty list, or a
        // Content-Length line alongside any of these is refused.
        if (sawLength || codings.empty() || codings.back() != "chunked" ||
            std::count(codings.begin(), codings.end(), "chunked") != 1)
            return std::nullopt;
        return RelayBodyFraming{RelayBodyFraming::Kind::chunked, 0};
    }
    // Without a framing header, the head has a body of length 0.
    return RelayBodyFraming{RelayBodyFraming::Kind::length, length.value_or(0)};
}

RequestBodyTracker::RequestBodyTracker(RelayBodyFraming framing)
    : chunked_(framing.kind == RelayBodyFraming::Kind::chunked), remaining_(framing.length) {
    if (chunked_)
        state_ = State::size;
    else
        state_ = remaining_ == 0 ? State::done : State::data;
}

std::size_t RequestBodyTracker::take(std::string_view data, std::string& forward) {
    std::size_t taken = 0;
    while (taken < data.size() && state_ != State::done && state_ != State::failed) {
        // Length bodies and chunk data are copied in bulk, up to remaining_. When a chunk's data
        // runs out, the coding next expects its CR LF.
        if (state_ == State::data) {
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, data.size() - taken));
            forward.append(data.substr(taken, n));
            taken += n;
            remaining_ -= n;
            if (remaining_ == 0)
                state_ = chunked_ ? State::dataCR : State::done;
            continue;
        }
        const char c = data[taken];
        // A trailer field line (everything after the last chunk but the final CR LF) is dropped.
        const bool trailerField = state_ == State::trailer || state_ == State::trailerLF ||
                                  (state_ == State::trailerStart && c != '\r');
        step(c);
        // The failing byte is neither forwarded nor counted, so take returns the offset of that
        // byte.
        if (state_ == State::failed)
            break;
        if (!trailerField)
            forward += c;
        ++taken;
    }
    return taken;
}

void RequestBodyTracker::passed(std::uint64_t n) {
    // When n exceeds remaining_, remaining_ is clamped to 0 rather than wrapping.
    if (chunked_ || state_ != State::data)
        return;
    remaining_ -= std::min(n, remaining_);
    if (remaining_ == 0)
        state_ = State::done;
}

void RequestBodyTracker::step(char c) {
    switch (state_) {
    case State::size:
        if (const int digit = hexDigitValue(c); digit >= 0) {
            // The check comes before the multiply. At most 2^56, times 16 plus 15, stays just
            // above 2^60 and far inside 64 bits.
            if (remaining_ > (kMaxLength >> 4)) {
                state_ = State::failed;
                return;
            }
            remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
            sawDigit_ = true;
        } else if (sawDigit_ && (c == ';' || c == ' ' || c == '\t')) {
            state_ = State::extension;
        } else if (sawDigit_ && c == '\r') {
            state_ = State::sizeLF;
        } else {
            state_ = State::failed;
        }
        return;
    case State::extension:
        if (c == '\r')
            state_ = State::sizeLF;
        else if (c == '\n')
            state_ = State::failed;
        return;
    case State::sizeLF:
        if (c != '\n')
            state_ = State::failed;
        else
            state_ = remaining_ == 0 ? State::trailerStart : State::data;
        // Each chunk's size line starts with no digit seen, and remaining_ is already 0 after the
        // chunk's data.
        sawDigit_ = false;
        return;
    case State::dataCR:
        state_ = c == '\r' ? State::dataLF : State::failed;
        return;
    case State::dataLF:
        state_ = c == '\n' ? State::size : State::failed;
        return;
    case State::trailerStart:
        state_ = c == '\r' ? State::finalLF : State::trailer;
        return;
    case State::trailer:
        if (c == '\r')
            state_ = State::trailerLF;
        return;
    case State::trailerLF:
        state_ = c == '\n' ? State::trailerStart : State::failed;
        return;
    case State::finalLF:
        state_ = c == '\n' ? State::done : State::failed;
        return;
    // Chunk data never reaches step, because take copies it in bulk.
    case State::data:
    case State::done:
    case State::failed:
        return;
    }
}

} // namespace zelto
