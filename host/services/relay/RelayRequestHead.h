#pragma once
// The decisions the HTTP relay takes over the first request head of a relayed connection, as pure
// functions: collecting the head, reading its request line, finding a paired device's token in a
// header, a cookie or the query, routing /p/<port>/..., checking the port against the allowlist,
// and writing the head that goes to 127.0.0.1:<port>.
//
// The head is handled as bytes, one character per byte: header names are compared in ASCII
// lower case, white space is space, tab and the no-break space (0xA0), and every byte the relay
// does not rewrite reaches the backend unchanged.
//
// One parse of each header line decides both authentication and forwarding, so every line that
// could authenticate is also removed: x-zelto-token lines go, the relay's cookie is cut from
// Cookie lines, and zelto_token query items are cut from the target and from a Referer line. Each
// relayed connection carries one request: unless the request asks for a protocol upgrade, its
// Connection lines are replaced by "Connection: close", and a head whose body framing is
// ambiguous is refused (see RelayRequestBody). No token reaches a backend: a head that would
// still carry one anywhere, in any spelling, is refused rather than guessed at.
//
// A token in the query is a login, never a page: the relay answers it itself with the session
// cookie and a redirect to the same address without the token (RelayLogin), so a page never runs
// at an address that holds the token (where its scripts, its history and its Referer could
// carry it away).
//
// The request line is exactly three words (method, target, version) parted by spaces, without a
// tab, or the request is a 400. Header lines are read as HTTP/1.1 tells a recipient to: a line
// without a colon, and a field name followed by white space before its colon, are refused, as any
// backend that reads them otherwise would see a different head than the relay judged.
//
// Threads: none of its own; every function may run on any thread. `handleRequestHead` calls the
// two providers of RelayAccess on the caller's thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "host/services/relay/RelayRequestBody.h"

namespace zelto {

// The credentials a request may present: for every paired device whose stored token decodes to
// 32 bytes, the stored standard Base64 text and its URL-safe form ("+" → "-", "/" → "_", no "=").
class RelayTokenSet {
public:
    RelayTokenSet() = default;
    explicit RelayTokenSet(const std::vector<std::string>& storedTokens);

    bool empty() const { return candidates_.empty(); }
    // Compares with every candidate in constant time for a given length, without stopping at a
    // match, so the time taken does not tell how close a guess came.
    bool contains(std::string_view text) const;
    // Whether any paired device's token occurs anywhere in `text` in any spelling: standard or
    // URL-safe alphabet (or a mix), with or without padding, as it stands or percent-encoded
    // (once or more). Not in constant time: for what is about to leave the relay, after
    // authentication.
    bool foundIn(std::string_view text) const;

private:
    std::vector<std::string> candidates_;
    // Each token in the standard alphabet without padding: what every spelling holds once read
    // back into that alphabet.
    std::vector<std::string> cores_;
};

// What the head decisions read from the rest of the host, each asked at most once per head.
struct RelayAccess {
    // The paired devices' tokens, made into a set once per change of the devices (decoding every
    // stored token for every request would cost more than the rest of the head's checks); none
    // or an empty set when no device is paired.
    std::function<std::shared_ptr<const RelayTokenSet>()> tokens;
    // The ports a request may reach.
    std::function<std::set<std::uint16_t>()> allowedPorts;
};

// A request the relay answers itself, with `relayRefusalBytes(status)`, before closing.
struct RelayRefusal {
    std::string status; // "403 Forbidden", ...
    // Set when the port was refused by the allowlist (the one refusal that is logged).
    std::optional<std::uint16_t> disallowedPort = std::nullopt;

    friend bool operator==(const RelayRefusal&, const RelayRefusal&) = default;
};

// A request that goes on to 127.0.0.1:port.
struct RelayForward {
    std::uint16_t port = 0;
    std::string method;
    std::string backendPath;
    // The head as sent to the backend, ending with its empty line.
    std::string head;
    // The request asks to switch protocols (Connection lists "upgrade" and an Upgrade line is
    // present): its Connection lines pass unchanged.
    bool upgrade = false;
    // Where the request's body ends; nothing after it is forwarded.
    RelayBodyFraming body{};

    friend bool operator==(const RelayForward&, const RelayForward&) = default;
};

// A request that carried a valid token in its query (and would otherwise have gone on): the
// relay answers it itself with `relayLoginBytes`, and nothing reaches the backend.
struct RelayLogin {
    // The same target without its zelto_token items (and empty items): where the browser goes.
    std::string location;
    // "Set-Cookie: zelto_token=...; Path=/; HttpOnly; SameSite=Lax" (without its CR LF). Lax: a
    // page of another site cannot make the browser send it with a request of its own, while the
    // browser following this redirect, links and same-site pages keep working whatever opened the
    // first address (a Strict cookie is withheld from a redirect a browser judges cross-site).
    std::string cookieLine;

    friend bool operator==(const RelayLogin&, const RelayLogin&) = default;
};

using RelayDecision = std::variant<RelayRefusal, RelayForward, RelayLogin>;

namespace RelayStatus {
inline constexpr std::string_view seeOther = "303 See Other";
inline constexpr std::string_view badRequest = "400 Bad Request";
inline constexpr std::string_view forbidden = "403 Forbidden";
inline constexpr std::string_view notFound = "404 Not Found";
inline constexpr std::string_view headTooLarge = "431 Request Header Fields Too Large";
inline constexpr std::string_view badGateway = "502 Bad Gateway";
inline constexpr std::string_view gatewayTimeout = "504 Gateway Timeout";
} // namespace RelayStatus

// The largest request or response head the relay collects before giving up on finding its end.
inline constexpr std::size_t kRelayHeadLimit = 65536;

// The whole bodiless response of a refusal.
std::string relayRefusalBytes(std::string_view status);
// The whole bodiless response of a login: "303 See Other" to `location`, with the cookie line.
// 303 rather than 302: the browser fetches the new address with GET whatever the method of the
// login request, whose body (if any) is not the page's business. The answer is not to be stored
// by any cache, as it carries the token.
std::string relayLoginBytes(const RelayLogin& login);
// The whole response of an error the relay meets after admitting a request (the backend cannot
// be reached, or does not answer): the status and `line`, a plain-text line for the person
// reading the page.
std::string relayErrorBytes(std::string_view status, std::string_view line);

// Collects a request head from the reads of a connection.
class RequestHeadCollector {
public:
    enum class State { needMore, tooLarge, badLineEnd, complete };

    // Appends one read. More than kRelayHeadLimit bytes collected is `tooLarge` even when they
    // hold the head's end; a line end other than CR LF before the head's end (a lone LF, or a CR
    // followed by anything but LF) is `badLineEnd` at once, as a head ended by lone LFs would
    // otherwise wait for a CR LF CR LF that never comes; otherwise the first CR LF CR LF
    // completes the head.
    State feed(std::string_view data);

    // After `complete`: the head (through its CR LF CR LF) and the bytes that followed it.
    const std::string& head() const { return head_; }
    const std::string& remainder() const { return remainder_; }

private:
    std::string buffer_;
    std::string head_;
    std::string remainder_;
    State state_ = State::needMore;
};

// Decides one complete request head (through its CR LF CR LF). A head with a line ending other
// than CR LF, or a control byte other than the tab, is refused with "400 Bad Request" before
// anything else is looked at; so is one with a folded header line (one that begins with a space
// or tab), a header line without a colon or with white space between its name and the colon,
// one whose body framing is not one the relay can follow (see relayBodyFraming), and one whose
// forwarded head would still hold a paired device's token in any place and any spelling after
// the token's own lines and items are cut.
RelayDecision handleRequestHead(std::string_view head, const RelayAccess& access);

// A Cookie line without the relay's own cookie (any case of "zelto_token="), written as
// "Cookie: a=1; b=2"; nothing when no cookie is left. A line without ":" is returned unchanged.
std::optional<std::string> strippingZeltoToken(std::string_view cookieLine);

// "%" and two hexadecimal digits become the byte they name; nothing else changes ("+" stays).
// Nothing when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> relayPercentDecode(std::string_view text);
// Every byte but ASCII letters and digits written as "%XX" (upper-case hexadecimal).
std::string relayPercentEncodeAlphanumerics(std::string_view text);

} // namespace zelto
