/*
 * Parses lsof's listing of listening TCP sockets into one listener per port, and finds the title
 * of an HTML page, both by hand-written scans over string views.
 */
#include "host/services/ServiceListing.h"

#include <charconv>
#include <map>

#include "kit/base/AsciiText.h"
#include "kit/base/TextHelpers.h"
#include "kit/base/Utf8.h"

namespace zelto {

namespace {

std::optional<std::uint16_t> listedPort(std::string_view text) {
    // Five characters at most, so values such as 99999 are caught by the range check and longer
    // digit strings never parse; "8080" gives 8080.
    const auto value = text.size() <= 5 ? asciiDecimal(text) : std::nullopt;
    if (!value || *value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::int32_t pidOf(std::string_view text) {
    std::int32_t pid = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
    // The whole text must be a number: "123x" or an empty column gives 0.
    if (ec != std::errc() || end != text.data() + text.size())
        return 0;
    return pid;
}

bool matchesIgnoringCase(std::string_view text, std::size_t at, std::string_view word) {
    // Only the text is lowered, so word must be given in lowercase; at may equal text.size(),
    // leaving a remaining length of zero.
    if (text.size() - at < word.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (asciiLower(text[at + i]) != word[i])
            return false;
    return true;
}

} // namespace

std::vector<ServiceListener> parseLsofListeners(std::string_view output) {
    // Text that is not valid UTF-8 gives an empty list.
    if (!isValidUtf8(output))
        return {};
    std::map<std::uint16_t, ServiceListener> byPort;
    bool heading = true;
    while (!output.empty()) {
        const auto end = output.find('\n');
        const std::string_view line = output.substr(0, end);
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
        if (line.empty())
            continue;
        // The first non-empty line is lsof's column heading.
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
        ServiceListener row{*port, std::string(cols[0]), pidOf(cols[1]), loopback};
        // A row replaces the kept one only while the kept one is loopback: a kept wildcard row
        // stays, and a later loopback row replaces an earlier one.
        auto [it, inserted] = byPort.try_emplace(*port, row);
        if (!inserted && it->second.loopbackOnly)
            it->second = std::move(row);
    }
    // The map's key order gives the port-sorted result.
    std::vector<ServiceListener> out;
    out.reserve(byPort.size());
    for (auto& [port, row] : byPort)
        out.push_back(std::move(row));
    return out;
}

std::optional<std::string> extractPageTitle(std::string_view html) {
    // The first "<title" followed by attributes without ">", then ">", text without "<", and
    // "</title>". Scanned by hand: a pattern engine recurses per character on long titles.
    for (std::size_t at = html.find('<'); at != std::string_view::npos;
         at = html.find('<', at + 1)) {
        if (!matchesIgnoringCase(html, at + 1, "title"))
            continue;
        // Skips the six characters of "<title" to find where the tag closes.
        const auto open = html.find('>', at + 6);
        if (open == std::string_view::npos)
            return std::nullopt; // no later "<title" can close its tag either
        const auto textEnd = html.find('<', open + 1);
        if (textEnd == std::string_view::npos)
            return std::nullopt;
        // Text followed by some other tag is not a title; the scan goes on from the next "<" after
        // this one.
        if (!matchesIgnoringCase(html, textEnd, "</title>"))
            continue;
        // For "<TITLE lang=en> Home </title>" the text between ">" and "<" is " Home ", returned
        // as "Home".
        const auto text = trimWhitespaceAndNewlines(html.substr(open + 1, textEnd - open - 1));
        if (text.empty())
            return std::nullopt;
        return std::string(text);
    }
    return std::nullopt;
}

} // namespace zelto
