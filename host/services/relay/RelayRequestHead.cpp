#include "host/services/relay/RelayRequestHead.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "kit/base/AsciiText.h"
#include "kit/base/Base64.h"
#include "kit/base/Url.h"
#include "kit/base/Utf8.h"

namespace zelto {

namespace {

constexpr std::string_view kTokenItem = "zelto_token=";
constexpr std::size_t kTokenBytes = 32;

// Spaces and tabs as the head's one-byte characters know them: space, tab and no-break space.
std::string_view trimBlanks(std::string_view text) {
    return trimAscii(text, " \t\xA0");
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (asciiLower(text[i]) != prefix[i])
            return false;
    return true;
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        if (at == std::string_view::npos) {
            parts.push_back(text);
            return parts;
        }
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + separator.size());
    }
}

// One header line cut at its first ":": the lower-cased name and the trimmed value.
struct HeaderLine {
    std::string_view raw;
    std::string name;
    std::string_view value;
};

// Nothing when the line is not a field line: no colon, no name before it, or white space between
// the name and the colon (which HTTP/1.1 tells a server to refuse: parsers that drop it and
// parsers that keep it in the name would read two different fields).
std::optional<HeaderLine> parseHeaderLine(std::string_view raw) {
    const auto colon = raw.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const auto name = trimBlanks(raw.substr(0, colon));
    if (name.empty() || trimAsciiEnd(raw.substr(0, colon), " \t\xA0").size() != colon)
        return std::nullopt;
    return HeaderLine{raw, asciiLowercased(name), trimBlanks(raw.substr(colon + 1))};
}

// The query of a target with every zelto_token item and every empty item removed, and the last
// of those items whose value is a valid token.
struct QueryRewrite {
    std::string target;
    std::optional<std::string> token;
    bool removedToken = false;
};

QueryRewrite rewriteQuery(std::string_view target, const RelayTokenSet* tokens) {
    QueryRewrite out;
    const auto question = target.find('?');
    if (question == std::string_view::npos) {
        out.target = std::string(target);
        return out;
    }
    std::vector<std::string_view> kept;
    for (auto item : split(target.substr(question + 1), "&")) {
        if (item.starts_with(kTokenItem)) {
            out.removedToken = true;
            if (!tokens)
                continue;
            const auto value = item.substr(kTokenItem.size());
            // A value that is not valid percent-encoding is taken as it stands.
            std::string decoded = relayPercentDecode(value).value_or(std::string(value));
            if (tokens->contains(decoded))
                out.token = std::move(decoded);
            continue;
        }
        if (item.empty())
            continue;
        kept.push_back(item);
    }
    out.target = std::string(target.substr(0, question));
    for (std::size_t i = 0; i < kept.size(); ++i) {
        out.target += i == 0 ? '?' : '&';
        out.target += kept[i];
    }
    return out;
}

bool cookieAuthenticates(std::string_view value, const RelayTokenSet& tokens) {
    bool authenticated = false;
    // Every part is examined, so the work done does not depend on where a token sits.
    for (auto part : split(value, ";")) {
        part = trimBlanks(part);
        if (!part.starts_with(kTokenItem))
            continue;
        if (auto decoded = relayPercentDecode(part.substr(kTokenItem.size())))
            authenticated |= tokens.contains(*decoded);
    }
    return authenticated;
}

bool listsUpgrade(std::string_view connectionValue) {
    for (auto option : split(connectionValue, ","))
        if (asciiLowercased(trimBlanks(option)) == "upgrade")
            return true;
    return false;
}

bool isNumericByte(char c) {
    // ASCII digits, and the numeric characters of ISO 8859-1: ² ³ ¹ ¼ ½ ¾.
    switch (static_cast<unsigned char>(c)) {
    case 0xB2:
    case 0xB3:
    case 0xB9:
    case 0xBC:
    case 0xBD:
    case 0xBE:
        return true;
    default:
        return c >= '0' && c <= '9';
    }
}

// The port named by a run of numeric characters: 1 to 65535 in ASCII digits, leading zeros
// allowed.
std::optional<std::uint16_t> portOf(std::string_view run) {
    std::uint32_t value = 0;
    for (char c : run) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535)
            return std::nullopt;
    }
    if (value == 0)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

RelayRefusal refuse(std::string_view status) {
    return RelayRefusal{std::string(status)};
}

// Whether every line of the head (without its final empty line) ends with CR LF and holds no
// control byte but the tab. A lone LF or CR inside a line is where parsers disagree: a backend
// that ends lines at a bare LF would read a second request, or a header the relay never saw,
// out of what the relay took for one header line.
bool cleanLines(std::string_view head) {
    for (const auto c : head) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\t' && byte != '\r' && byte != '\n') || byte == 0x7F)
            return false;
    }
    // Every CR and LF left must be part of a CR LF pair.
    for (std::size_t at = 0; (at = head.find_first_of("\r\n", at)) != std::string_view::npos;
         at += 2) {
        if (head[at] != '\r' || at + 1 >= head.size() || head[at + 1] != '\n')
            return false;
    }
    return true;
}

// Whether a header line begins with a blank: an obsolete folded continuation of the line before
// it. Backends join it to that line, so the relay would judge a different header than they read
// (a folded Connection or Cookie line); HTTP/1.1 lets a recipient refuse it instead.
bool isFoldedLine(std::string_view line) {
    return !line.empty() && (line.front() == ' ' || line.front() == '\t');
}

// `text` with every "%XX" of two hexadecimal digits decoded, other bytes as they stand: what a
// backend that decodes once would read.
std::string leniently(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hexDigitValue(text[i + 1]);
            const int low = hexDigitValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// `text` with the URL-safe alphabet's two letters read as the standard alphabet's.
std::string inStandardAlphabet(std::string text) {
    for (char& c : text)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    return text;
}

// How many times percent-escapes are undone when looking for a token: a backend (or a framework
// in front of it) may decode what it was handed more than once.
// The header lines after the request line, parsed; nothing when one is folded or malformed.
std::optional<std::vector<HeaderLine>> headerLinesOf(const std::vector<std::string_view>& lines) {
    std::vector<HeaderLine> headers;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty())
            continue;
        if (isFoldedLine(lines[i]))
            return std::nullopt;
        auto line = parseHeaderLine(lines[i]);
        if (!line)
            return std::nullopt;
        headers.push_back(std::move(*line));
    }
    return headers;
}

// Where a target of the form /p/<port><rest> goes.
struct Route {
    std::uint16_t port = 0;
    // The path the backend is asked for ("/" for none, a query alone below "/"); nothing when what
    // follows the port is no path.
    std::optional<std::string> backendPath;
};

// The route of `target`; nothing when it names no port.
std::optional<Route> routeOf(std::string_view target) {
    if (!target.starts_with("/p/"))
        return std::nullopt;
    target.remove_prefix(3);
    std::size_t runLength = 0;
    while (runLength < target.size() && isNumericByte(target[runLength]))
        ++runLength;
    if (runLength == 0)
        return std::nullopt;
    const auto port = portOf(target.substr(0, runLength));
    if (!port)
        return std::nullopt;
    Route route{*port, std::nullopt};
    const std::string_view rest = target.substr(runLength);
    if (rest.empty())
        route.backendPath = "/";
    else if (rest.front() == '?')
        route.backendPath = std::string("/").append(rest);
    else if (rest.front() == '/')
        route.backendPath = std::string(rest);
    return route;
}

// Writes the head the backend gets into `forward.head`: the request line with the backend's path,
// its own Host, the client's header lines but those that carry the token by name (x-zelto-token,
// the zelto_token cookie, a referer's token query item), and Connection: close unless upgrading.
void writeForwardedHead(RelayForward& forward, std::string_view version,
                        const std::vector<HeaderLine>& headers) {
    auto& out = forward.head;
    out.append(forward.method)
        .append(" ")
        .append(forward.backendPath)
        .append(" ")
        .append(version)
        .append(kHttpLineEnd);
    out.append("Host: 127.0.0.1:").append(std::to_string(forward.port)).append(kHttpLineEnd);
    for (const auto& line : headers) {
        const std::string& name = line.name;
        if (name == "x-zelto-token" || name == "host")
            continue;
        if (name == "connection" && !forward.upgrade)
            continue;
        if (name == "cookie") {
            if (auto kept = strippingZeltoToken(line.raw))
                out.append(*kept).append(kHttpLineEnd);
            continue;
        }
        if (name == "referer") {
            // The address of the page that linked here may carry the token in its query.
            auto stripped = rewriteQuery(line.value, nullptr);
            if (stripped.removedToken) {
                const auto colon = line.raw.find(':');
                out.append(line.raw.substr(0, colon + 1))
                    .append(" ")
                    .append(stripped.target)
                    .append(kHttpLineEnd);
                continue;
            }
        }
        out.append(line.raw).append(kHttpLineEnd);
    }
    if (!forward.upgrade)
        out.append("Connection: close").append(kHttpLineEnd);
    out.append(kHttpLineEnd);
}

constexpr int kDecodeRounds = 4;

} // namespace

RelayTokenSet::RelayTokenSet(const std::vector<std::string>& storedTokens) {
    for (const auto& stored : storedTokens) {
        const auto decoded = base64Decode(stored);
        if (!decoded || decoded->size() != kTokenBytes)
            continue;
        std::string urlSafe;
        for (char c : stored) {
            if (c == '=')
                continue;
            urlSafe += c == '+' ? '-' : c == '/' ? '_' : c;
        }
        candidates_.push_back(stored);
        candidates_.push_back(std::move(urlSafe));
        std::string core = base64Encode(*decoded);
        while (core.ends_with('='))
            core.pop_back();
        cores_.push_back(std::move(core));
    }
}

bool RelayTokenSet::foundIn(std::string_view text) const {
    // Every spelling holds the standard unpadded form once its URL-safe letters are read as
    // standard ones and its escapes undone. (Reading the alphabet first cannot break an escape:
    // "-" and "_" are no hexadecimal digits.)
    std::string seen = inStandardAlphabet(std::string(text));
    for (int round = 0;; ++round) {
        for (const auto& core : cores_)
            if (seen.find(core) != std::string::npos)
                return true;
        if (round == kDecodeRounds || seen.find('%') == std::string::npos)
            return false;
        std::string decoded = inStandardAlphabet(leniently(seen));
        if (decoded == seen)
            return false;
        seen = std::move(decoded);
    }
}

bool RelayTokenSet::contains(std::string_view text) const {
    bool found = false;
    for (const auto& candidate : candidates_) {
        if (candidate.size() != text.size())
            continue;
        found |= CRYPTO_memcmp(candidate.data(), text.data(), text.size()) == 0;
    }
    return found;
}

std::string relayRefusalBytes(std::string_view status) {
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    return out;
}

std::string relayLoginBytes(const RelayLogin& login) {
    std::string out = "HTTP/1.1 ";
    out.append(RelayStatus::seeOther).append(kHttpLineEnd);
    out.append("Location: ").append(login.location).append(kHttpLineEnd);
    out.append(login.cookieLine).append(kHttpLineEnd);
    out.append("Cache-Control: no-store\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    return out;
}

std::string relayErrorBytes(std::string_view status, std::string_view line) {
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ";
    out += std::to_string(line.size() + 1);
    out += "\r\n\r\n";
    out += line;
    out += '\n';
    return out;
}

RequestHeadCollector::State RequestHeadCollector::feed(std::string_view data) {
    if (state_ != State::needMore)
        return state_;
    // The byte before this read is looked at again: a CR that ended the last read is judged by
    // what follows it.
    const auto checkFrom = buffer_.empty() ? 0 : buffer_.size() - 1;
    buffer_.append(data);
    if (buffer_.size() > kRelayHeadLimit) {
        buffer_.clear();
        return state_ = State::tooLarge;
    }
    const auto end = buffer_.find(kHttpHeadEnd);
    // Only the head's own bytes: what follows its end is a body, bytes of any value.
    const auto checkTo = end == std::string::npos ? buffer_.size() : end;
    for (auto at = checkFrom; at < checkTo; ++at) {
        const bool loneLF = buffer_[at] == '\n' && (at == 0 || buffer_[at - 1] != '\r');
        const bool loneCR =
            buffer_[at] == '\r' && at + 1 < buffer_.size() && buffer_[at + 1] != '\n';
        if (loneLF || loneCR) {
            buffer_.clear();
            return state_ = State::badLineEnd;
        }
    }
    if (end == std::string::npos)
        return state_;
    head_ = buffer_.substr(0, end + kHttpHeadEnd.size());
    remainder_ = buffer_.substr(end + kHttpHeadEnd.size());
    buffer_.clear();
    return state_ = State::complete;
}

RelayDecision handleRequestHead(std::string_view head, const RelayAccess& access) {
    if (head.ends_with(kHttpHeadEnd))
        head.remove_suffix(kHttpHeadEnd.size());
    if (!cleanLines(head))
        return refuse(RelayStatus::badRequest);
    const auto lines = split(head, kHttpLineEnd);
    // Method, target, version, and nothing else: a fourth word would have to be dropped or
    // guessed at, and either way the backend would get a request other than the one sent
    // ("GET /p/3000/a b HTTP/1.1" would reach it as "GET /a b"). A tab, which a backend may
    // part words at too, has no place in any of the three.
    const auto requestLine = spaceSeparatedWords(lines.front());
    if (requestLine.size() != 3 || lines.front().find('\t') != std::string_view::npos)
        return refuse(RelayStatus::badRequest);
    const std::string_view method = requestLine[0];
    const std::string_view version = requestLine[2];

    const auto tokenSet = access.tokens ? access.tokens() : nullptr;
    if (!tokenSet || tokenSet->empty())
        return refuse(RelayStatus::forbidden);
    const RelayTokenSet& tokens = *tokenSet;

    const auto parsedHeaders = headerLinesOf(lines);
    if (!parsedHeaders)
        return refuse(RelayStatus::badRequest);
    const std::vector<HeaderLine>& headers = *parsedHeaders;

    bool authenticated = false;
    bool connectionUpgrade = false;
    bool upgradeLine = false;
    for (const auto& line : headers) {
        if (line.name == "x-zelto-token")
            authenticated |= tokens.contains(line.value);
        else if (line.name == "cookie")
            authenticated |= cookieAuthenticates(line.value, tokens);
        else if (line.name == "connection")
            connectionUpgrade |= listsUpgrade(line.value);
        else if (line.name == "upgrade")
            upgradeLine = true;
    }

    auto query = rewriteQuery(requestLine[1], &tokens);
    authenticated |= query.token.has_value();
    if (!authenticated)
        return refuse(RelayStatus::forbidden);

    const auto route = routeOf(query.target);
    if (!route)
        return refuse(RelayStatus::notFound);
    const auto allowed = access.allowedPorts ? access.allowedPorts() : std::set<std::uint16_t>{};
    if (!allowed.contains(route->port))
        return RelayRefusal{std::string(RelayStatus::forbidden), route->port};
    if (!route->backendPath)
        return refuse(RelayStatus::notFound);

    const auto body = relayBodyFraming(head);
    if (!body)
        return refuse(RelayStatus::badRequest);

    RelayForward forward;
    forward.body = *body;
    forward.port = route->port;
    forward.method = std::string(method);
    forward.backendPath = std::move(*route->backendPath);
    forward.upgrade = connectionUpgrade && upgradeLine;
    forward.head.reserve(head.size() + 64);
    writeForwardedHead(forward, version, headers);
    // The lines that carry the token by name are cut there; a token the client put anywhere else
    // (another header, a query item under another name, a cookie of another name, the path)
    // would reach the backend as it stands, so such a request goes no further.
    if (tokens.foundIn(forward.head))
        return refuse(RelayStatus::badRequest);

    if (query.token)
        return RelayLogin{
            std::move(query.target),
            "Set-Cookie: zelto_token=" + relayPercentEncodeAlphanumerics(*query.token) +
                "; Path=/; HttpOnly; SameSite=Lax"};
    return forward;
}

std::optional<std::string> strippingZeltoToken(std::string_view cookieLine) {
    const auto colon = cookieLine.find(':');
    if (colon == std::string_view::npos)
        return std::string(cookieLine);
    std::string out;
    for (auto part : split(cookieLine.substr(colon + 1), ";")) {
        part = trimBlanks(part);
        if (part.empty() || startsWithIgnoringCase(part, kTokenItem))
            continue;
        out += out.empty() ? "Cookie: " : "; ";
        out += part;
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

std::optional<std::string> relayPercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = hexDigitValue(text[i + 1]);
        const int low = hexDigitValue(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Decoded bytes must form text. (Tokens are ASCII, so a value with other bytes never matches
    // one either way.)
    if (!isValidUtf8(out))
        return std::nullopt;
    return out;
}

std::string relayPercentEncodeAlphanumerics(std::string_view text) {
    return percentEncoded(text, "");
}

} // namespace zelto
