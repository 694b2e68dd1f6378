#pragma once
// The texts and colours the tray panel and the setup window show, as pure functions of what the
// host reports, so every rule is tested without a display.
//
// Threads: pure functions; any thread (the panel calls them on the main thread).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/app/PortHolder.h"
#include "host/runtime/ClientSession.h"
#include "host/runtime/PairingState.h"
#include "kit/models/Network.h"
#include "kit/protocol/WireProtocol.h"

namespace zelto {

// `waiting` is the orange of a state that needs nothing done (the host waits for a phone or
// tablet), so it does not wear the warning's shape.
enum class StatusColor { red, orange, green, gray, waiting };

namespace MenuTexts {

// The session port every text names; a host on another port would still say this one, as the
// client's default is what the user needs to know.
using WireProtocol::kRelayPort;
using WireProtocol::kSessionPort;

// What the panel calls this computer when the system gives no name.
inline constexpr const char* kComputerFallback = "This computer";

// Why this host does not hold the session port: "Port 47900 is in use by another program", "… by
// this user's running host", or, when another user's session has it, standing by.
std::string portUseLine(PortUse use);
// The one full message of a held port: why, who holds it as far as this user may know (the
// program and its process when it is the user's own, the user when it is another's), and that the
// host waits and takes the port by itself once it is free. `portWaitText` for the setup window,
// `portWaitLogLine` for standard error (one line).
std::string portWaitText(const PortHolding& holding);
std::string portWaitLogLine(const PortHolding& holding);
// The panel's note under its status line (which already says why): who holds it, what happens
// and what to do.
std::string portWaitAdvice(const PortHolding& holding);
// The setup window's pairing card while the port is held (the QR card above says why).
inline constexpr const char* kPairingWaitsForPort = "Pairing opens once Zelto Host has the port.";

// The panel's status line: why the port is not ours, waiting, or who is connected.
std::string statusLine(bool ownsPort, PortUse portUse, const std::vector<ClientSummary>& clients);
// The setup window's pairing note, and its client list when empty.
inline constexpr const char* kSetupPinNote =
    "Enter this PIN on your phone or tablet the first time it pairs.";
// Beside the PIN in the panel and the setup window: what the connection does not hide, where a
// person is about to pair. It names only the overlays whose addresses the host shows and puts in
// the QR code.
inline constexpr const char* kUnencryptedNote =
    "The connection is not encrypted: pair and connect only on a network you trust, or over "
    "Tailscale or ZeroTier.";
inline constexpr const char* kNoneConnected = "No phone or tablet connected.";
inline constexpr const char* kConnectedCardTitle = "CONNECTED PHONES AND TABLETS";

// While pairing is locked, in the panel's pairing section and the setup window's PIN card: until
// when (local time of day) and what caused it, and whether the PIN was replaced:
// "Pairing is locked until 14:32:05 after 20 wrong PINs from 17 addresses. The PIN has been
// replaced." `randomPIN`: the PIN is drawn by the host (and so was replaced at the lock).
std::string pairingLockNotice(const PairingState::Lock& lock, bool randomPIN);
// The button beside it that lifts the lock.
inline constexpr const char* kAllowPairingNow = "Allow pairing now";
// Under a fixed PIN that guessers try first: "Guessers try this PIN first (a date). Start Zelto
// Host with six digits of your own, or without a fixed PIN for a random one." None for a random
// PIN or one that follows no known pattern.
std::optional<std::string> guessablePINNote(const std::string& pin, bool fixedPIN);

// The status dot: red without screen access or the port, waiting while nobody is connected.
StatusColor statusColor(bool screenGranted, bool ownsPort, std::size_t clientCount);

// How the host can be reached, for the panel's header, and whether the overlay is online.
struct Reachability {
    std::string text;
    bool overlayOnline = false;
};
Reachability reachability(const std::optional<NetworkStatus>& status);

// Ages: "59s", "1m", "25h" in the panel; "59s ago", "5m ago" in the setup window, joined by a
// no-break space so "ago" never wraps onto a line alone. A date in the future counts as now.
std::string shortAge(double seconds);
std::string agoText(double seconds);

// "No paired devices yet", "1 paired device", "3 paired devices".
std::string pairedDevices(std::int64_t count);
// The panel's second line of a client row: its endpoint, " · " and its short age.
std::string clientDetail(const ClientSummary& client, const Date& now);
// One entry of the setup window's client list: name, endpoint, how long it has been connected and
// when it was last heard from ("last seen"); each phrase with its age is held together by no-break
// spaces, so it wraps whole.
std::string clientLine(const ClientSummary& client, const Date& now);

// The join text a client scans: zelto://join?host=…&port=…&name=…, each value percent-encoded.
// `computerName` absent: host "localhost" and name "This computer".
std::string joinPayload(const std::optional<NetworkStatus>& status,
                        const std::optional<std::string>& computerName);
// Percent-encoding of a URL query value (unreserved characters stay, everything else as %XX of its
// UTF-8 bytes).
std::string percentEncodeQueryValue(const std::string& value);

// The overlay card's guidance for a Tailscale node that is not signed in, and for a computer
// without an overlay, and the page "Install Tailscale" opens.
inline constexpr const char* kTailscaleSignIn =
    "Sign this computer in to Tailscale from a terminal: run \"sudo tailscale up\" and open the "
    "link it prints.";
inline constexpr const char* kTailscaleInstall =
    "Install Tailscale to reach this computer from anywhere.";
inline constexpr const char* kTailscaleLinuxDownload = "https://tailscale.com/download/linux";

// The setup window's overlay card.
struct OverlayCard {
    StatusColor dot = StatusColor::gray;
    std::string status;
    // Shown only when present.
    std::optional<std::string> guidance;
    // The action button; hidden when `buttonTitle` is absent.
    std::optional<std::string> buttonTitle;
    // What the action button (or nothing) opens.
    std::optional<std::string> actionURL;
};
// `previousActionURL` is kept when there is no status yet.
OverlayCard overlayCard(const std::optional<NetworkStatus>& status,
                        const std::optional<std::string>& previousActionURL);

// The setup window's address card.
struct AddressCard {
    // The headline: the overlay's DNS name or address, else the first LAN address (what a phone on
    // the LAN types, and what the QR code carries), else the computer's name.
    std::string mainAddress;
    // The computer's name beside the headline; empty when the headline is that name already.
    std::string hostName;
    std::string overlayAddresses;
    std::string lanAddresses;
    std::string ports;
    // False while the session port is held by someone else: the ports row says so and shows it.
    bool portsServed = true;
};
// `portUse`: who holds the session port when this host does not (free when it does).
AddressCard addressCard(const std::optional<NetworkStatus>& status,
                        const std::optional<std::string>& computerName,
                        PortUse portUse = PortUse::free);

} // namespace MenuTexts
} // namespace zelto
