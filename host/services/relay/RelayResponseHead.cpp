/*
 * Holds a backend's bytes in buffer_ until a head's end shows, passes interim heads through
 * unchanged and hands the first final head to rewrite. After that head, or once held bytes outgrow
 * kRelayHeadLimit, done_ is set and feed returns its input unchanged; flush hands back whatever is
 * still held.
 */
#include "host/services/relay/RelayResponseHead.h"

#include <utility>

#include "host/services/relay/HTTPStatusLine.h"
#include "host/services/relay/RelayRequestHead.h"

namespace zelto {

namespace {

// Matches a header line whose name, trimmed of spaces and tabs, is "connection" in any ASCII case,
// e.g. " Connection :keep-alive"; a line without a colon never matches.
bool isConnectionLine(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    auto name = line.substr(0, colon);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
        name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
        name.remove_suffix(1);
    constexpr std::string_view kName = "connection";
    if (name.size() != kName.size())
        return false;
    for (std::size_t i = 0; i < kName.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != kName[i])
            return false;
    }
    return true;
}

} // namespace

std::string ResponseHeadRewriter::feed(std::string_view data) {
    if (done_)
        return std::string(data);
    buffer_.append(data);
    std::string out;
    for (;;) {
        const auto end = buffer_.find(kHttpHeadEnd);
        if (end == std::string::npos) {
            // With no head end in sight, bytes stay held until they pass the limit; then all of
            // them go out unchanged and editing stops for good.
            if (buffer_.size() > kRelayHeadLimit) {
                done_ = true;
                out += std::exchange(buffer_, {});
            }
            return out;
        }
        const std::string_view head =
            std::string_view(buffer_).substr(0, end + kHttpHeadEnd.size());
        const int code = httpStatusCode(head.substr(0, head.find(kHttpLineEnd))).value_or(0);
        // Interim heads go out verbatim and the loop looks for the next head behind them; a status
        // line that does not parse counts as 0 and is edited like a final head.
        if (code >= 100 && code < 200 && code != 101) {
            out += head;
            buffer_.erase(0, head.size());
            continue;
        }
        switched_ = code == 101;
        out += rewrite(head);
        out.append(std::string_view(buffer_).substr(head.size()));
        buffer_.clear();
        done_ = true;
        return out;
    }
}

std::string ResponseHeadRewriter::flush() {
    return std::exchange(buffer_, {});
}

std::string ResponseHeadRewriter::rewrite(std::string_view head) const {
    head.remove_suffix(kHttpHeadEnd.size());
    const auto firstBreak = head.find(kHttpLineEnd);
    const std::string_view statusLine = head.substr(0, firstBreak);
    const bool switching = httpStatusCode(statusLine) == 101;
    std::string out;
    out.reserve(head.size() + 128);
    out.append(statusLine).append(kHttpLineEnd);
    if (firstBreak != std::string_view::npos) {
        std::string_view rest = head.substr(firstBreak + kHttpLineEnd.size());
        for (;;) {
            const auto next = rest.find(kHttpLineEnd);
            const std::string_view line = rest.substr(0, next);
            // A 101 head keeps every line; any other loses each Connection line and gets one close
            // line before the blank line that ends it.
            if (switching || !isConnectionLine(line))
                out.append(line).append(kHttpLineEnd);
            if (next == std::string_view::npos)
                break;
            rest.remove_prefix(next + kHttpLineEnd.size());
        }
    }
    if (!switching)
        out.append("Connection: close").append(kHttpLineEnd);
    out.append(kHttpLineEnd);
    return out;
}

} // namespace zelto
