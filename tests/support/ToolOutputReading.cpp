/*
 * Turns ps and lsof text into rows and maps. It first cuts the text into lines, then splits each
 * line into space-separated pieces or, for lsof field output, reads it by the letter that starts
 * it. Process ids go through parseInt32, which checks the 32-bit range itself. Malformed lines are
 * skipped rather than failing the whole parse. Listener rows are kept in a map keyed by port,
 * which merges rows of one port and also yields them sorted.
 */
#include "tests/support/ToolOutputReading.h"

#include <charconv>
#include <climits>

#include "kit/base/AsciiText.h"
#include "kit/base/Utf8.h"

namespace zelto::ToolOutput {

namespace {

std::optional<std::int32_t> parseInt32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        // The bound is INT32_MAX + 1 so that "-2147483648" still parses; it also stops a long
        // digit string from overflowing long long. "2147483648" without a sign passes here and is
        // rejected below.
        if (value > static_cast<long long>(INT32_MAX) + 1)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// Splits at single spaces, dropping empty pieces, into at most `count` pieces; the last piece is
// everything after the space that ended the one before it.
std::vector<std::string_view> splitPieces(std::string_view line, std::size_t count) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        if (pieces.size() + 1 == count) {
            pieces.push_back(line.substr(i));
            return pieces;
        }
        auto end = line.find(' ', i);
        if (end == std::string_view::npos)
            end = line.size();
        pieces.push_back(line.substr(i, end - i));
        if (end == line.size())
            return pieces;
        i = end + 1;
        // Right after a piece, the rest of the line becomes the last piece as it stands, extra
        // spaces included: "12 pts/3  vim a" with count 3 gives "12", "pts/3" and " vim a".
        if (pieces.size() + 1 == count) {
            // The last piece starts right after the space that ended the previous one.
            if (i <= line.size())
                pieces.push_back(line.substr(i));
            return pieces;
        }
    }
    return pieces;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // The `<=` keeps a final piece after a trailing line feed, so "a\n" gives "a" and ""; empty
    // text gives one empty line, which the callers skip.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::optional<std::uint16_t> listedPort(std::string_view text) {
    // More than five characters cannot be a port, so longer text is refused before it is decoded.
    const auto value = text.size() <= 5 ? asciiDecimal(text) : std::nullopt;
    if (!value || *value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::int32_t pidOf(std::string_view text) {
    std::int32_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // The whole text must be the number; anything else, such as a leftover suffix, gives 0.
    if (ec != std::errc() || end != text.data() + text.size())
        return 0;
    return pid;
}

} // namespace

std::vector<ProcessDiscovery::PSRow> parsePS(std::string_view output) {
    std::vector<ProcessDiscovery::PSRow> rows;
    for (auto line : lines(output)) {
        if (line.empty())
            continue;
        // Three pieces: the process id, the terminal, and the command with its inner spaces kept.
        auto pieces = splitPieces(line, 3);
        if (pieces.size() < 3)
            continue;
        auto pid = parseInt32(pieces[0]);
        if (!pid)
            continue;
        rows.push_back(
            ProcessDiscovery::PSRow{*pid, std::string(pieces[1]), std::string(pieces[2])});
    }
    return rows;
}

std::map<std::int32_t, std::string> parseComm(std::string_view output) {
    std::map<std::int32_t, std::string> result;
    for (auto line : lines(output)) {
        if (line.empty())
            continue;
        auto pieces = splitPieces(line, 2);
        if (pieces.size() < 2)
            continue;
        if (auto pid = parseInt32(pieces[0]))
            result[*pid] = std::string(pieces[1]);
    }
    return result;
}

std::map<std::int32_t, std::string> parseLsofCwd(std::string_view output) {
    std::map<std::int32_t, std::string> result;
    std::optional<std::int32_t> current;
    for (auto line : lines(output)) {
        if (line.empty())
            continue;
        // A 'p' line whose rest is not a number falls through and is handled as a continuation
        // line.
        if (line.front() == 'p') {
            if (auto pid = parseInt32(line.substr(1))) {
                current = pid;
                continue;
            }
        } else if (line.front() == 'n') {
            // An 'n' line that comes before any 'p' line has no process to belong to, and is
            // dropped.
            if (current)
                result[*current] = std::string(line.substr(1));
            continue;
        }
        // A continuation of the path before it (a folder name holding a line feed).
        if (current) {
            if (auto it = result.find(*current); it != result.end()) {
                // Puts back the line feed that splitting into lines removed.
                it->second += '\n';
                it->second += line;
            }
        }
    }
    return result;
}

std::vector<ServiceListener> parseLsofListeners(std::string_view output) {
    if (!isValidUtf8(output))
        return {};
    std::map<std::uint16_t, ServiceListener> byPort;
    bool heading = true;
    while (!output.empty()) {
        const auto end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        // When no line feed is left, the whole rest is consumed, which ends the loop.
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        if (line.empty())
            continue;
        if (heading) {
            heading = false;
            continue;
        }
        const auto cols = spaceSeparatedWords(line);
        if (cols.size() < 9)
            continue;
        const std::string_view address = cols[8];
        const auto colon = address.rfind(':');
        if (colon == std::string_view::npos)
            continue;
        const auto port = listedPort(address.substr(colon + 1));
        if (!port)
            continue;
        const std::string_view host = address.substr(0, colon);
        const bool loopback = host == "127.0.0.1" || host == "[::1]" || host == "localhost";
        const bool wildcard = host == "*" || host == "[::]" || host == "0.0.0.0";
        if (!loopback && !wildcard)
            continue;
        // pidOf yields 0 when the second column is not a number.
        ServiceListener row{*port, std::string(cols[0]), pidOf(cols[1]), loopback};
        auto [it, inserted] = byPort.try_emplace(*port, row);
        if (!inserted && it->second.loopbackOnly)
            it->second = std::move(row);
    }
    std::vector<ServiceListener> out;
    out.reserve(byPort.size());
    // The map is ordered by port, so the output comes out sorted.
    for (auto& [port, row] : byPort)
        out.push_back(std::move(row));
    return out;
}

} // namespace zelto::ToolOutput
