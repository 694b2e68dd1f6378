/*
 * Checks the pure text builders that the panel and the setup window show, comparing their output
 * with exact strings. Two helpers build the inputs: a connected device and a network status with
 * the session and relay ports filled in. The status line, the port-use line and the port-wait
 * texts are tested as a composition: the wait text is the use line plus the advice, and the log
 * line repeats it. Reachability, the address card, the overlay card and the join payload all read
 * the same network status, and the tests pin the order in which each picks a name or an address.
 */
#include "host/app/MenuTexts.h"

#include <gtest/gtest.h>

#include <time.h>

#include "tests/support/ScopedEnv.h"

namespace zelto {
namespace {

using namespace MenuTexts;

// `since` is seconds since 1970. lastProbe is left empty, so a client line shows only its
// connected age unless a test sets a probe.
ClientSummary client(std::string name, std::string endpoint = "192.168.1.30", double since = 0) {
    return ClientSummary{std::move(name), std::move(endpoint), Date{since}, std::nullopt};
}

// The ports are set because the expected port and join texts all carry 47900 and 47901; every
// other field keeps its default.
NetworkStatus status(OverlayKind kind, OverlayHealth health) {
    NetworkStatus s;
    s.overlay = kind;
    s.health = health;
    s.sessionPort = 47900;
    s.relayPort = 47901;
    return s;
}

TEST(MenuTexts, ALockOnPairingSaysUntilWhenAndWhatCausedIt) {
    // TZ is set to UTC and tzset() is called so the time of day does not depend on the machine.
    // 1704112325 mod 86400 = 45125 s = 12 h 32 min 5 s, hence 12:32:05.
    const test::ScopedEnv utc("TZ", "UTC");
    tzset();
    PairingState::Lock lock;
    lock.until = std::chrono::system_clock::time_point(std::chrono::seconds(1704112325));
    lock.wrongPINs = 20;
    lock.addresses = 17;
    EXPECT_EQ(pairingLockNotice(lock, true),
              "Pairing is locked until 12:32:05 after 20 wrong PINs from 17 addresses. The PIN "
              "has been replaced.");
    EXPECT_EQ(pairingLockNotice(lock, false),
              "Pairing is locked until 12:32:05 after 20 wrong PINs from 17 addresses.");
    // One address takes the singular noun.
    lock.addresses = 1;
    EXPECT_EQ(pairingLockNotice(lock, false),
              "Pairing is locked until 12:32:05 after 20 wrong PINs from 1 address.");
    // The counting cap is printed as "at least" its value, 1000 here.
    lock.addresses = PairingState::kAddressesCounted;
    EXPECT_EQ(pairingLockNotice(lock, false),
              "Pairing is locked until 12:32:05 after 20 wrong PINs from at least 1000 "
              "addresses.");
}

// Only a fixed PIN is warned about, and the note names the pattern. A random PIN that happens to
// match a pattern gets no note, and a fixed PIN that matches no pattern gets none either.
TEST(MenuTexts, OnlyAFixedPINGuessersTryFirstIsWarnedAbout) {
    EXPECT_EQ(guessablePINNote("111111", true),
              "Guessers try this PIN first (one digit repeated). Start Zelto Host with six digits "
              "of your own, or without a fixed PIN for a random one.");
    EXPECT_EQ(guessablePINNote("111111", false), std::nullopt); // drawn by chance
    EXPECT_EQ(guessablePINNote("480913", true), std::nullopt);
}

// No clients gives the waiting line, one client gives its name, and two or more give the count.
TEST(MenuTexts, StatusLineAndColour) {
    const auto free = PortUse::free;
    EXPECT_EQ(statusLine(true, free, {}), "Waiting for a phone or tablet…");
    EXPECT_EQ(statusLine(true, free, {client("iPad")}), "Connected to iPad");
    EXPECT_EQ(statusLine(true, free, {client("iPad"), client("iPhone")}), "Connected to 2 devices");
    // Without the port, whoever holds it, whatever the clients.
    const std::pair<PortUse, std::string> held[] = {
        {PortUse::anotherProgram, "Port 47900 is in use by another program"},
        {PortUse::thisUsersHost, "Port 47900 is in use by this user's running host"},
        {PortUse::anotherUsersHost, "Standing by — another user session owns port 47900"},
        {PortUse::free, "Standing by — another user session owns port 47900"},
    };
    // Without the port, the line comes from the port's use alone, and it equals portUseLine. Even
    // a free port reads as standing by.
    for (const auto& [use, line] : held) {
        EXPECT_EQ(statusLine(false, use, {client("iPad")}), line);
        EXPECT_EQ(portUseLine(use), line);
    }

    // The colour is red whenever the screen is not granted or the port is not owned, whatever the
    // client count. With both it is the waiting colour for zero clients and green for one.
    const struct {
        bool screen, ownsPort;
        std::size_t clients;
        StatusColor expected;
    } rows[] = {
        {false, true, 1, StatusColor::red},    {true, false, 1, StatusColor::red},
        {true, true, 0, StatusColor::waiting}, {true, true, 1, StatusColor::green},
        {false, true, 0, StatusColor::red},
    };
    for (const auto& row : rows)
        EXPECT_EQ(statusColor(row.screen, row.ownsPort, row.clients), row.expected)
            << row.screen << row.ownsPort << row.clients;
}

// A held port is said once in full (standard error, the setup window), and the panel, whose status
// line says why already, adds only who holds it, what happens and what to do: the holder named
// when it is the user's own program (found without root), its user when it is another's.
TEST(MenuTexts, AHeldPortSaysWhoHoldsItAndThatTheHostWaits) {
    const std::string waits = "Zelto Host waits and takes the port by itself once it is free.";
    const PortHolding mine{PortUse::anotherProgram, "python3", 4242, std::nullopt};
    const PortHolding theirs{PortUse::anotherProgram, std::nullopt, std::nullopt, "bob"};
    const PortHolding unknown{PortUse::anotherProgram, std::nullopt, std::nullopt, std::nullopt};
    const PortHolding session{PortUse::anotherUsersHost, std::nullopt, std::nullopt, "bob"};
    const struct {
        PortHolding holding;
        std::string advice;
    } rows[] = {
        {mine,
         "It is python3 (process 4242), a program of yours: quit it to free the port. " + waits},
        {theirs, "It is a program of another user (bob): only they or an administrator can free "
                 "the port. " +
                     waits},
        {unknown, waits},
        // Another session's host hands the port over by itself when its session leaves the screen.
        {session, waits},
    };
    // For each holder: the wait text is the use line, ". " and the advice; the log line equals
    // that text; the advice never repeats the use line; and the advice suggests no command that
    // needs root.
    for (const auto& row : rows) {
        EXPECT_EQ(portWaitAdvice(row.holding), row.advice);
        EXPECT_EQ(portWaitText(row.holding), portUseLine(row.holding.use) + ". " + row.advice);
        EXPECT_EQ(portWaitLogLine(row.holding), portWaitText(row.holding));
        EXPECT_EQ(row.advice.find(portUseLine(row.holding.use)), std::string::npos)
            << "the panel would say it twice";
        EXPECT_EQ(row.advice.find("ss -ltnp"), std::string::npos) << "a command that needs root";
    }
    EXPECT_EQ(portWaitLogLine(mine),
              "Port 47900 is in use by another program. It is python3 (process 4242), a program "
              "of yours: quit it to free the port. Zelto Host waits and takes the port by itself "
              "once it is free.");

    // The setup window's ports row shows that nothing is served, in words as well as colour.
    const auto lan = status(OverlayKind::none, OverlayHealth::notInstalled);
    // The ports row comes out the same whether or not a status is known, so it depends only on the
    // port's use.
    const struct {
        PortUse use;
        const char* ports;
        bool served;
    } cards[] = {
        {PortUse::free, "session 47900 · relay 47901", true},
        {PortUse::anotherProgram,
         "session 47900 · relay 47901 — not served: 47900 is in use by another program", false},
        {PortUse::anotherUsersHost,
         "session 47900 · relay 47901 — not served: 47900 is owned by another user session", false},
    };
    for (const auto& row : cards) {
        for (const auto& s : {std::optional<NetworkStatus>(lan), std::optional<NetworkStatus>()}) {
            const auto card = addressCard(s, "Studio", row.use);
            EXPECT_EQ(card.ports, row.ports);
            EXPECT_EQ(card.portsServed, row.served) << row.ports;
        }
    }
}

// What the panel and the setup window show a person names the other side one way ("phone or
// tablet"), and no word of the protocol.
TEST(MenuTexts, WindowsNameThePhoneOrTabletAndSpeakNoJargon) {
    // Now is 10000 s; the device connected 300 s earlier and was last probed 3 s earlier.
    const Date now{10'000};
    auto seen = client("iPad", "192.168.1.30", now.secondsSince1970 - 300);
    seen.lastProbe = Date{now.secondsSince1970 - 3};
    // The constants and formatted lines that a person sees, each checked against the list of words
    // that must not appear.
    const std::string texts[] = {
        kSetupPinNote,
        kUnencryptedNote,
        kNoneConnected,
        kConnectedCardTitle,
        kPairingWaitsForPort,
        statusLine(true, PortUse::free, {}),
        clientLine(seen, now),
        portWaitText({PortUse::anotherProgram, "python3", 4242, std::nullopt}),
        portWaitAdvice({PortUse::anotherProgram, std::nullopt, std::nullopt, "bob"}),
    };
    for (const auto& text : texts) {
        for (const char* word : {"client", "CLIENT", "probe", "Mac", "menu bar", "\xE2\x8C\x98"})
            EXPECT_EQ(text.find(word), std::string::npos) << word << " in: " << text;
    }
    EXPECT_EQ(std::string(kSetupPinNote),
              "Enter this PIN on your phone or tablet the first time it pairs.");
    EXPECT_EQ(std::string(kNoneConnected), "No phone or tablet connected.");
}

// An online overlay is described by its MagicDNS name, else by its first overlay address, else by
// the word "overlay". The LAN-only text adds the first LAN address when there is one.
// overlayOnline is true only for the online rows.
TEST(MenuTexts, Reachability) {
    auto online = status(OverlayKind::tailscale, OverlayHealth::online);
    online.magicDNSName = "studio.tail1234.ts.net";
    online.overlayAddresses = {"100.101.102.103"};
    auto byAddress = status(OverlayKind::tailscale, OverlayHealth::online);
    byAddress.overlayAddresses = {"100.101.102.103", "100.64.0.1"};
    auto bare = status(OverlayKind::zerotier, OverlayHealth::online);
    auto lan = status(OverlayKind::none, OverlayHealth::notInstalled);
    lan.lanAddresses = {"192.168.1.20", "10.0.0.5"};

    const struct {
        std::optional<NetworkStatus> status;
        std::string text;
        bool online;
    } rows[] = {
        {online, "Reachable anywhere · studio.tail1234.ts.net", true},
        {byAddress, "Reachable anywhere · 100.101.102.103", true},
        {bare, "Reachable anywhere · overlay", true},
        {lan, "LAN only · 192.168.1.20", false},
        {status(OverlayKind::none, OverlayHealth::notInstalled), "LAN only", false},
        {std::nullopt, "LAN only", false},
    };
    for (const auto& row : rows) {
        const auto r = reachability(row.status);
        EXPECT_EQ(r.text, row.text);
        EXPECT_EQ(r.overlayOnline, row.online) << row.text;
    }
}

// Below 60 s the age is shown in seconds, below 3600 s in whole minutes, and above that in hours
// with no days (90000 → 25h). Fractions are dropped (59.9 → 59s) and negatives clamp to 0s.
TEST(MenuTexts, AgesAndCounts) {
    const struct {
        double seconds;
        const char* shortText;
        const char* ago;
    } rows[] = {
        // "ago" is held to its number by a no-break space, so it never wraps onto a line alone.
        {59, "59s", "59s\u00A0ago"},    {60, "1m", "1m\u00A0ago"},
        {3599, "59m", "59m\u00A0ago"},  {3600, "1h", "1h\u00A0ago"},
        {90000, "25h", "25h\u00A0ago"}, {-5, "0s", "0s\u00A0ago"},
        {59.9, "59s", "59s\u00A0ago"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(shortAge(row.seconds), row.shortText) << row.seconds;
        EXPECT_EQ(agoText(row.seconds), row.ago) << row.seconds;
    }
    // A count of zero has its own wording; one takes the singular noun.
    EXPECT_EQ(pairedDevices(0), "No paired devices yet");
    EXPECT_EQ(pairedDevices(1), "1 paired device");
    EXPECT_EQ(pairedDevices(3), "3 paired devices");
}

// The detail is the endpoint, " · " and the short age (75 s → 1m). A client line puts the endpoint
// in brackets and leaves them out when the endpoint is empty. A probe adds a "last seen" phrase,
// and 7200 s shows as 2h.
TEST(MenuTexts, ClientLines) {
    const Date now{10'000};
    EXPECT_EQ(clientDetail(client("iPad", "192.168.1.30", now.secondsSince1970 - 75), now),
              "192.168.1.30 · 1m");
    auto probed = client("iPad", "192.168.1.30", now.secondsSince1970 - 300);
    probed.lastProbe = Date{now.secondsSince1970 - 3};
    EXPECT_EQ(clientLine(probed, now),
              "iPad (192.168.1.30) — connected\u00A05m\u00A0ago, last\u00A0seen\u00A03s\u00A0ago")
        << "each phrase with its age wraps whole";
    EXPECT_EQ(clientLine(client("iPhone", "", now.secondsSince1970 - 7200), now),
              "iPhone — connected\u00A02h\u00A0ago");
}

// The host is the MagicDNS name before any LAN address, else the first LAN address, else the short
// name of an overlay that is not ready. With no status it is the given name, or localhost. The
// name defaults to "This computer", and reserved and non-ASCII bytes are percent-encoded. The port
// is the status's session port (50000 in one row).
TEST(MenuTexts, JoinPayload) {
    auto lan = status(OverlayKind::none, OverlayHealth::notInstalled);
    lan.lanAddresses = {"192.168.1.20"};
    auto online = status(OverlayKind::tailscale, OverlayHealth::online);
    online.magicDNSName = "studio.tail1234.ts.net";
    online.lanAddresses = {"192.168.1.20"};
    auto shortOnly = status(OverlayKind::tailscale, OverlayHealth::notReady);
    shortOnly.shortName = "studio";
    shortOnly.sessionPort = 50000;

    const struct {
        std::optional<NetworkStatus> status;
        std::optional<std::string> name;
        std::string expected;
    } rows[] = {
        {lan, "Studio PC", "zelto://join?host=192.168.1.20&port=47900&name=Studio%20PC"},
        {std::nullopt, std::nullopt, "zelto://join?host=localhost&port=47900&name=This%20computer"},
        {std::nullopt, "Desk", "zelto://join?host=Desk&port=47900&name=Desk"},
        {online, "Studio", "zelto://join?host=studio.tail1234.ts.net&port=47900&name=Studio"},
        {shortOnly, "A&B=C+D", "zelto://join?host=studio&port=50000&name=A%26B%3DC%2BD"},
        {std::nullopt, "Ünïcode",
         "zelto://join?host=%C3%9Cn%C3%AFcode&port=47900&name=%C3%9Cn%C3%AFcode"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(joinPayload(row.status, row.name), row.expected);
}

// An unknown status is gray, says it is checking, and keeps the previous action link. An online
// overlay is green and uses its own link. Not signed in is orange: Tailscale gets the fixed
// sign-in guidance instead of the status's own text, ZeroTier loses its link, and no overlay keeps
// it. Not installed is gray and offers an install button with a fixed download link.
TEST(MenuTexts, OverlayCard) {
    const auto url = Url::parse("https://example.org/download");
    auto tailscaleOnline = status(OverlayKind::tailscale, OverlayHealth::online);
    tailscaleOnline.actionURL = url;
    auto tailscaleNotReady = status(OverlayKind::tailscale, OverlayHealth::notReady);
    tailscaleNotReady.guidance = "Sign in to Tailscale.";
    auto zerotierNotReady = status(OverlayKind::zerotier, OverlayHealth::notReady);
    zerotierNotReady.actionURL = url;
    auto noneNotReady = status(OverlayKind::none, OverlayHealth::notReady);
    noneNotReady.actionURL = url;
    auto notInstalled = status(OverlayKind::none, OverlayHealth::notInstalled);
    notInstalled.actionURL = url;

    const std::optional<std::string> previous = "https://previous.example/";
    const struct {
        std::optional<NetworkStatus> status;
        StatusColor dot;
        std::string text;
        std::optional<std::string> button;
        std::optional<std::string> action;
        std::optional<std::string> guidance;
    } rows[] = {
        {std::nullopt, StatusColor::gray, "Checking connectivity…", std::nullopt, previous,
         std::nullopt},
        {tailscaleOnline, StatusColor::green, "Tailscale — Reachable from anywhere", std::nullopt,
         url->string(), std::nullopt},
        {tailscaleNotReady, StatusColor::orange, "Tailscale — Not signed in", std::nullopt,
         std::nullopt, kTailscaleSignIn},
        {zerotierNotReady, StatusColor::orange, "ZeroTier — Not signed in", std::nullopt,
         std::nullopt, std::nullopt},
        {noneNotReady, StatusColor::orange, "No overlay — Not signed in", std::nullopt,
         url->string(), std::nullopt},
        {notInstalled, StatusColor::gray, "LAN only — no overlay installed", "Install Tailscale",
         "https://tailscale.com/download/linux", kTailscaleInstall},
    };
    // The sign-in guidance includes the command that brings Tailscale up.
    EXPECT_NE(std::string(kTailscaleSignIn).find("tailscale up"), std::string::npos);
    for (const auto& row : rows) {
        const auto card = overlayCard(row.status, previous);
        EXPECT_EQ(card.dot, row.dot) << row.text;
        EXPECT_EQ(card.status, row.text);
        EXPECT_EQ(card.buttonTitle, row.button) << row.text;
        EXPECT_EQ(card.actionURL, row.action) << row.text;
        EXPECT_EQ(card.guidance, row.guidance) << row.text;
    }
}

// The sentence beside the PIN advises only overlays the host shows: for each it names, the setup
// window names that overlay, lists its address and puts it in the QR code; a VPN the host cannot
// see is not advised.
TEST(MenuTexts, TheEncryptionAdviceNamesOnlyOverlaysTheHostShows) {
    // The note names an overlay exactly when the host can show it. For each one it names, the
    // overlay card starts with that name, the address card lists its overlay address, and the join
    // payload picks that address over the LAN one.
    const std::string note = kUnencryptedNote;
    const struct {
        const char* name;
        std::optional<OverlayKind> shown;
    } rows[] = {
        {"Tailscale", OverlayKind::tailscale},
        {"ZeroTier", OverlayKind::zerotier},
        {"WireGuard", std::nullopt},
        {"OpenVPN", std::nullopt},
        {"Nebula", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(note.find(row.name) != std::string::npos, row.shown.has_value()) << note;
        if (!row.shown)
            continue;
        auto online = status(*row.shown, OverlayHealth::online);
        online.overlayAddresses = {"100.64.0.7"};
        online.lanAddresses = {"192.168.1.20"};
        EXPECT_EQ(overlayCard(online, std::nullopt).status.rfind(row.name, 0), 0u);
        EXPECT_EQ(addressCard(online, "Studio", PortUse::free).overlayAddresses, "100.64.0.7");
        EXPECT_EQ(joinPayload(online, "Studio"),
                  "zelto://join?host=100.64.0.7&port=47900&name=Studio");
    }
}

// With an online overlay, the headline is the first overlay address. The overlay addresses are
// joined with ", ", and empty LAN addresses read as "none".
TEST(MenuTexts, AddressCard) {
    auto overlay = status(OverlayKind::tailscale, OverlayHealth::online);
    overlay.overlayAddresses = {"100.101.102.103", "100.64.0.1"};
    const auto withOverlay = addressCard(overlay, "Studio");
    EXPECT_EQ(withOverlay.mainAddress, "100.101.102.103");
    EXPECT_EQ(withOverlay.overlayAddresses, "100.101.102.103, 100.64.0.1");
    // Words, not a lone dash (a monospaced font draws it low enough to read as "_").
    EXPECT_EQ(withOverlay.lanAddresses, "none");
    EXPECT_EQ(withOverlay.ports, "session 47900 · relay 47901");
    EXPECT_EQ(withOverlay.hostName, "Studio");

    // On the LAN alone the headline is the address a phone types, the one the QR code carries,
    // with the computer's name beside it.
    auto lan = status(OverlayKind::none, OverlayHealth::notInstalled);
    lan.lanAddresses = {"192.168.1.20", "10.0.0.7"};
    lan.shortName = "vm";
    // On the LAN alone, the headline is the first LAN address, and the short name is not used.
    const auto lanCard = addressCard(lan, "Studio");
    EXPECT_EQ(lanCard.mainAddress, "192.168.1.20");
    EXPECT_EQ(lanCard.hostName, "Studio");
    EXPECT_NE(joinPayload(lan, "Studio").find("host=192.168.1.20&"), std::string::npos);
    lan.lanAddresses.clear();
    // With no LAN address, the headline falls back to the computer's name, and hostName is left
    // empty.
    EXPECT_EQ(addressCard(lan, "Studio").mainAddress, "Studio");
    EXPECT_EQ(addressCard(lan, "Studio").hostName, "") << "the name is the headline already";

    // With no status, both address rows read "checking…", and the ports still show their defaults.
    // With no name either, the headline becomes "This computer".
    const auto none = addressCard(std::nullopt, "Studio");
    EXPECT_EQ(none.mainAddress, "Studio");
    EXPECT_EQ(none.overlayAddresses, "checking…");
    EXPECT_EQ(none.lanAddresses, "checking…");
    EXPECT_EQ(none.ports, "session 47900 · relay 47901");
    EXPECT_EQ(addressCard(std::nullopt, std::nullopt).mainAddress, "This computer");
}

} // namespace
} // namespace zelto
