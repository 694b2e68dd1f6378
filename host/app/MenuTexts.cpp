/*
 * Builds the texts and colours of the tray panel and the setup window from what the host reports;
 * each function maps its arguments to a string or a small card and keeps no state. The port
 * messages nest: portWaitText joins portUseLine and portWaitAdvice, and portWaitLogLine flattens
 * the result to one line. Every age goes through wholeSeconds, so a negative, NaN or infinite span
 * reads as zero. joinPayload and addressCard each pick an address in a fixed order of preference,
 * from the overlay down to the first LAN address and then a name.
 */
#include "host/app/MenuTexts.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "host/app/GuessablePIN.h"
#include "host/base/Clock.h"
#include "kit/base/Url.h"

namespace zelto::MenuTexts {

namespace {

// Turns an age into a whole, non-negative count by truncating, so 59.9 gives 59. A negative span
// (a date in the future), NaN or infinity gives 0, and NaN and infinity never reach the cast.
std::int64_t wholeSeconds(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0)
        return 0;
    return static_cast<std::int64_t>(seconds);
}

// The separator goes only before the second and later items, so an empty list gives an empty
// string and a single item gives itself.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty())
            out += separator;
        out += item;
    }
    return out;
}

// none, and any value outside the three cases, falls through to "No overlay".
std::string overlayName(OverlayKind kind) {
    switch (kind) {
    case OverlayKind::tailscale:
        return "Tailscale";
    case OverlayKind::zerotier:
        return "ZeroTier";
    case OverlayKind::none:
        break;
    }
    return "No overlay";
}

} // namespace

// free has no line of its own: it shares the standing-by wording with anotherUsersHost.
std::string portUseLine(PortUse use) {
    const std::string port = "Port " + std::to_string(kSessionPort);
    switch (use) {
    case PortUse::anotherProgram:
        return port + " is in use by another program";
    case PortUse::thisUsersHost:
        return port + " is in use by this user's running host";
    case PortUse::anotherUsersHost:
    case PortUse::free:
        break;
    }
    return "Standing by — another user session owns port " + std::to_string(kSessionPort);
}

// Why the port is held, a full stop, then who holds it and that the host waits, e.g. "Port N is in
// use by another program. It is … (process …), a program of yours: …".
std::string portWaitText(const PortHolding& holding) {
    return portUseLine(holding.use) + ". " + portWaitAdvice(holding);
}

// Every newline becomes a space, so the message stays on a single line of standard error.
std::string portWaitLogLine(const PortHolding& holding) {
    std::string line = portWaitText(holding);
    std::replace(line.begin(), line.end(), '\n', ' ');
    return line;
}

// Only anotherProgram names a holder: the program and process when both are known, else the other
// user when that is known. Either host case, or a holder nobody could identify, gets only the
// closing sentence.
std::string portWaitAdvice(const PortHolding& holding) {
    std::string holder;
    if (holding.use == PortUse::anotherProgram && holding.program && holding.pid)
        holder = "It is " + *holding.program + " (process " + std::to_string(*holding.pid) +
                 "), a program of yours: quit it to free the port. ";
    else if (holding.use == PortUse::anotherProgram && holding.otherUser)
        holder = "It is a program of another user (" + *holding.otherUser +
                 "): only they or an administrator can free the port. ";
    return holder + "Zelto Host waits and takes the port by itself once it is free.";
}

// A port this host does not own outranks the client list: any clients passed are ignored then. Two
// clients give "Connected to 2 devices".
std::string statusLine(bool ownsPort, PortUse portUse, const std::vector<ClientSummary>& clients) {
    if (!ownsPort)
        return portUseLine(portUse);
    if (clients.empty())
        return "Waiting for a phone or tablet…";
    if (clients.size() == 1)
        return "Connected to " + clients.front().name;
    return "Connected to " + std::to_string(clients.size()) + " devices";
}

// Red is checked first, so missing screen access shows red even while clients are connected. With
// both present, 0 clients is waiting and 1 or more is green.
StatusColor statusColor(bool screenGranted, bool ownsPort, std::size_t clientCount) {
    if (!screenGranted || !ownsPort)
        return StatusColor::red;
    if (clientCount == 0)
        return StatusColor::waiting;
    return StatusColor::green;
}

// The overlay wins only when it is online; if it has no preferred remote address, the word
// "overlay" stands in. Otherwise the first LAN address, else bare "LAN only"; overlayOnline is
// true only in the first case.
Reachability reachability(const std::optional<NetworkStatus>& status) {
    if (status && status->health == OverlayHealth::online)
        return {"Reachable anywhere · " + status->preferredRemoteAddress().value_or("overlay"),
                true};
    if (status && !status->lanAddresses.empty())
        return {"LAN only · " + status->lanAddresses.front(), false};
    return {"LAN only", false};
}

// One unit, rounded down: 59 gives "59s", 125 gives "2m", 90000 gives "25h". There is no day unit,
// so long ages keep counting hours.
std::string shortAge(double seconds) {
    const auto s = wholeSeconds(seconds);
    if (s < 60)
        return std::to_string(s) + "s";
    if (s >= 3600)
        return std::to_string(s / 3600) + "h";
    return std::to_string(s / 60) + "m";
}

std::string agoText(double seconds) {
    return shortAge(seconds) + "\u00A0ago";
}

// Singular forms are used for exactly 1. An address count at or above
// PairingState::kAddressesCounted reads "at least N". The time is the lock's end, shown by
// localClockText.
std::string pairingLockNotice(const PairingState::Lock& lock, bool randomPIN) {
    const std::string pins =
        std::to_string(lock.wrongPINs) + (lock.wrongPINs == 1 ? " wrong PIN" : " wrong PINs");
    const std::string addresses =
        (lock.addresses >= PairingState::kAddressesCounted ? "at least " : "") +
        std::to_string(lock.addresses) + (lock.addresses == 1 ? " address" : " addresses");
    return "Pairing is locked until " + localClockText(lock.until) + " after " + pins + " from " +
           addresses + "." + (randomPIN ? " The PIN has been replaced." : "");
}

// A random PIN never gets a note, whatever its digits; a fixed one gets a note only when
// guessablePINPattern names a pattern, which is quoted in parentheses.
std::optional<std::string> guessablePINNote(const std::string& pin, bool fixedPIN) {
    if (!fixedPIN)
        return std::nullopt;
    const auto pattern = guessablePINPattern(pin);
    if (!pattern)
        return std::nullopt;
    return "Guessers try this PIN first (" + *pattern +
           "). Start Zelto Host with six digits of your own, or without a fixed PIN for a random "
           "one.";
}

// Zero and negative counts both read as none.
std::string pairedDevices(std::int64_t count) {
    if (count <= 0)
        return "No paired devices yet";
    return std::to_string(count) + " paired device" + (count == 1 ? "" : "s");
}

// The age is now minus the connection's start; a start in the future shows "0s" through
// wholeSeconds.
std::string clientDetail(const ClientSummary& client, const Date& now) {
    return client.endpoint + " · " + shortAge(now.secondsSince1970 - client.since.secondsSince1970);
}

// An empty endpoint drops the parentheses rather than showing "()"; "last seen" appears only when
// the client has been probed.
std::string clientLine(const ClientSummary& client, const Date& now) {
    std::string line = client.name;
    if (!client.endpoint.empty())
        line += " (" + client.endpoint + ")";
    // No-break spaces inside each phrase: a narrow window wraps between phrases, never leaving an
    // age on a line of its own.
    line += " — connected\u00A0" + agoText(now.secondsSince1970 - client.since.secondsSince1970);
    if (client.lastProbe)
        line += ", last\u00A0seen\u00A0" +
                agoText(now.secondsSince1970 - client.lastProbe->secondsSince1970);
    return line;
}

// The kept set leaves out '&', '=', '+', '#' and space, so a host or name that holds them cannot
// end a value early or add a parameter.
std::string percentEncodeQueryValue(const std::string& value) {
    return percentEncoded(value, "-._~:@/?!$'()*,;");
}

// The host falls through the overlay's preferred remote address, the first LAN address, the
// status's short name, the computer's name, then "localhost". The port is the status's session
// port when there is a status, else kSessionPort. With no status and no name, the result is
// host=localhost and the encoded "This computer".
std::string joinPayload(const std::optional<NetworkStatus>& status,
                        const std::optional<std::string>& computerName) {
    std::optional<std::string> host;
    std::uint16_t port = kSessionPort;
    if (status) {
        host = status->preferredRemoteAddress();
        if (!host && !status->lanAddresses.empty())
            host = status->lanAddresses.front();
        if (!host)
            host = status->shortName;
        port = status->sessionPort;
    }
    if (!host)
        host = computerName.value_or("localhost");
    return "zelto://join?host=" + percentEncodeQueryValue(*host) + "&port=" + std::to_string(port) +
           "&name=" + percentEncodeQueryValue(computerName.value_or(kComputerFallback));
}

OverlayCard overlayCard(const std::optional<NetworkStatus>& status,
                        const std::optional<std::string>& previousActionURL) {
    OverlayCard card;
    // With no status yet, the dot is gray and the text reads "Checking connectivity…". The last
    // action URL is kept, so the button does not lose its target between checks.
    if (!status) {
        card.dot = StatusColor::gray;
        card.status = "Checking connectivity…";
        card.actionURL = previousActionURL;
        return card;
    }
    const std::string name = overlayName(status->overlay);
    std::optional<std::string> statusURL;
    // The status's own action URL and guidance are the defaults that each case below may override.
    if (status->actionURL)
        statusURL = status->actionURL->string();
    card.guidance = status->guidance;
    card.actionURL = statusURL;
    // The desktop has no Tailscale application to open: a node is signed in from a terminal, and
    // installing means the Linux download page, opened with the desktop's browser.
    switch (status->health) {
    case OverlayHealth::online:
        card.dot = StatusColor::green;
        card.status = name + " — Reachable from anywhere";
        break;
    // Not signed in clears the action URL for both overlays; Tailscale also gets the
    // sign-in-from-a-terminal guidance. Any other overlay keeps the status's URL.
    case OverlayHealth::notReady:
        card.dot = StatusColor::orange;
        card.status = name + " — Not signed in";
        if (status->overlay == OverlayKind::tailscale) {
            card.guidance = kTailscaleSignIn;
            card.actionURL = std::nullopt;
        } else if (status->overlay == OverlayKind::zerotier) {
            card.actionURL = std::nullopt;
        }
        break;
    // Not installed always recommends Tailscale and its download page, replacing the status's
    // guidance and URL. This is the only case that sets a button title.
    case OverlayHealth::notInstalled:
        card.dot = StatusColor::gray;
        card.status = "LAN only — no overlay installed";
        card.guidance = kTailscaleInstall;
        card.buttonTitle = "Install Tailscale";
        card.actionURL = kTailscaleLinuxDownload;
        break;
    }
    return card;
}

AddressCard addressCard(const std::optional<NetworkStatus>& status,
                        const std::optional<std::string>& computerName, PortUse portUse) {
    AddressCard card;
    std::optional<std::string> main;
    // Headline preference: the DNS name, then the preferred remote address, then the first LAN
    // address, else the computer's name or the fallback. hostName is set only when the headline is
    // an address and a real name is known, so the name never appears twice.
    if (status) {
        main = status->magicDNSName;
        if (!main)
            main = status->preferredRemoteAddress();
        if (!main && !status->lanAddresses.empty())
            main = status->lanAddresses.front();
    }
    const std::string name = computerName.value_or(kComputerFallback);
    card.mainAddress = main ? *main : name;
    if (main && computerName)
        card.hostName = *computerName;
    // Words rather than a lone dash, which a monospaced font draws low enough to read as "_".
    const auto list = [](const std::vector<std::string>& items) {
        return items.empty() ? std::string("none") : joined(items, ", ");
    };
    // Without a status, both lists read "checking…" and the ports fall back to the protocol's
    // defaults.
    card.overlayAddresses = status ? list(status->overlayAddresses) : "checking…";
    card.lanAddresses = status ? list(status->lanAddresses) : "checking…";
    const std::uint16_t session = status ? status->sessionPort : kSessionPort;
    const std::uint16_t relay = status ? status->relayPort : kRelayPort;
    card.ports = "session " + std::to_string(session) + " · relay " + std::to_string(relay);
    // Any use other than free marks the ports row as not served and names the session port and its
    // holder, e.g. "session S · relay R — not served: S is owned by another user session".
    if (portUse != PortUse::free) {
        const char* holder = portUse == PortUse::anotherProgram ? "in use by another program"
                             : portUse == PortUse::thisUsersHost
                                 ? "in use by this user's running host"
                                 : "owned by another user session";
        card.ports += " — not served: " + std::to_string(session) + " is " + holder;
        card.portsServed = false;
    }
    return card;
}

} // namespace zelto::MenuTexts
