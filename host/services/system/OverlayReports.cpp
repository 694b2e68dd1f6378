/*
 * Turns the JSON text of the overlay tools (Tailscale's status, ZeroTier's info and network list)
 * into a NetworkStatus, and gives the report for a host with no overlay. Text that is missing, not
 * JSON or of the wrong shape gives nothing at that step, because the small helpers catch
 * DecodeError instead of letting it escape. Each report starts from `baseReport`, which copies the
 * computer name, the LAN addresses and the ports, and then sets health, overlay addresses,
 * guidance and sometimes an action link.
 */
#include "host/services/system/OverlayReports.h"

#include <algorithm>

#include "host/base/ClientTexts.h"
#include "kit/json/Json.h"

namespace zelto {

namespace {

// A parsed document, or nothing when the text is not JSON.
std::optional<JsonDocument> parsed(const std::optional<std::string>& text) {
    // A missing text and text that is not JSON are treated alike: both give nothing.
    if (!text)
        return std::nullopt;
    try {
        return JsonDocument::parse(*text);
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

bool isObject(const JsonReader& r) {
    try {
        r.expectObject();
        return true;
    } catch (const DecodeError&) {
        return false;
    }
}

// The member of an object, when the object has it and it is not null.
std::optional<JsonReader> member(const JsonReader& object, const char* key) {
    if (!isObject(object))
        return std::nullopt;
    const auto* value = object.member(key, false);
    if (!value)
        return std::nullopt;
    return JsonReader(*value, &object, key);
}

// Nothing when the value is absent or is not a string, so a number is never turned into text.
std::optional<std::string> text(const std::optional<JsonReader>& r) {
    if (!r)
        return std::nullopt;
    try {
        return std::string(r->string());
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

// A list whose every element is text; nothing when it is anything else.
std::optional<std::vector<std::string>> texts(const std::optional<JsonReader>& r) {
    if (!r)
        return std::nullopt;
    try {
        std::vector<std::string> out;
        // One element that is not a string throws, and the whole list is dropped, so a mixed list
        // gives nothing rather than part of itself.
        const std::size_t n = r->arraySize();
        for (std::size_t i = 0; i < n; ++i)
            out.emplace_back(r->element(i).string());
        return out;
    } catch (const DecodeError&) {
        return std::nullopt;
    }
}

NetworkStatus baseReport(OverlayKind overlay, OverlayHealth health,
                         const ReachabilityBasics& basics) {
    NetworkStatus s;
    s.overlay = overlay;
    s.health = health;
    s.shortName = basics.computerName;
    s.lanAddresses = basics.lanAddresses;
    s.sessionPort = basics.sessionPort;
    s.relayPort = basics.relayPort;
    return s;
}

// The first non-empty piece of `text` between separators, if any.
std::optional<std::string> firstPiece(const std::string& text, char separator) {
    // Empty pieces are skipped: "box.example.net" with '.' gives "box", "..a" gives "a", and "" or
    // "..." gives nothing.
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = text.find(separator, i);
        if (end == std::string::npos)
            end = text.size();
        if (end > i)
            return text.substr(i, end - i);
        i = end + 1;
    }
    return std::nullopt;
}

} // namespace

std::optional<NetworkStatus> tailscaleReport(bool installed,
                                             const std::optional<std::string>& status,
                                             const ReachabilityBasics& basics) {
    auto doc = parsed(status);
    // For unreadable status, or status that is not an object, an installed tool gives a not-ready
    // report with sign-in guidance, and a tool that is not installed gives nothing.
    if (!doc || !isObject(doc->reader())) {
        if (!installed)
            return std::nullopt;
        auto report = baseReport(OverlayKind::tailscale, OverlayHealth::notReady, basics);
        report.guidance = ClientTexts::tailscaleSignIn(basics.computerName.value_or(""));
        return report;
    }
    const JsonReader root = doc->reader();
    // A missing or non-string BackendState counts as "NoState", so the tool is taken as not
    // running.
    const std::string state = text(member(root, "BackendState")).value_or("NoState");
    const std::optional<JsonReader> self = member(root, "Self");

    auto report = baseReport(OverlayKind::tailscale, OverlayHealth::notReady, basics);
    // The short name is rebuilt, trying the DNS name's first label, then Self.HostName, then the
    // computer name.
    report.shortName.reset();
    if (auto dns = self ? text(member(*self, "DNSName")) : std::nullopt; dns && !dns->empty()) {
        // A fully qualified name ends in a dot, which is dropped: "box.example.net." becomes
        // "box.example.net", with short name "box".
        if (dns->back() == '.')
            dns->pop_back();
        report.magicDNSName = *dns;
        report.shortName = firstPiece(*dns, '.');
    }
    if (!report.shortName && self)
        report.shortName = text(member(*self, "HostName"));
    if (!report.shortName)
        report.shortName = basics.computerName;

    auto addresses = self
                         ? texts(member(*self, "TailscaleIPs")).value_or(std::vector<std::string>{})
                         : std::vector<std::string>{};
    std::stable_partition(addresses.begin(), addresses.end(),
                          [](const std::string& a) { return a.rfind("100.", 0) == 0; });
    report.overlayAddresses = std::move(addresses);

    // Any other state leaves health not ready and adds sign-in guidance with the download link.
    if (state == "Running") {
        report.health = OverlayHealth::online;
    } else {
        report.guidance = ClientTexts::tailscaleSignIn(basics.computerName.value_or(""));
        report.actionURL = Url::parse(kTailscaleDownloadURL);
    }
    return report;
}

std::optional<NetworkStatus> zeroTierReport(const std::optional<std::string>& info,
                                            const std::optional<std::string>& networks,
                                            const ReachabilityBasics& basics) {
    auto doc = parsed(info);
    // Unlike the Tailscale report, info that cannot be read gives no report at all.
    if (!doc || !isObject(doc->reader()))
        return std::nullopt;
    const JsonReader root = doc->reader();
    bool online = false;
    // An "online" member that is not a boolean is ignored, and then a "status" equal to ONLINE in
    // any letter case decides.
    if (auto flag = member(root, "online")) {
        try {
            online = flag->boolean();
        } catch (const DecodeError&) {
        }
    }
    if (!online) {
        if (auto status = text(member(root, "status"))) {
            std::string upper = *status;
            std::transform(upper.begin(), upper.end(), upper.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            online = upper == "ONLINE";
        }
    }

    auto report = baseReport(OverlayKind::zerotier,
                             online ? OverlayHealth::online : OverlayHealth::notReady, basics);
    if (!online)
        report.guidance = ClientTexts::zeroTierJoin(basics.computerName.value_or(""));

    // When the networks text is not JSON, overlayAddresses keeps what `baseReport` gave it.
    if (auto list = parsed(networks)) {
        std::vector<std::string> addresses;
        try {
            const JsonReader all = list->reader();
            const std::size_t n = all.arraySize();
            // If any element is not an object, no addresses are collected; a DecodeError anywhere
            // also empties the list.
            bool allObjects = true;
            for (std::size_t i = 0; i < n && allObjects; ++i)
                allObjects = isObject(all.element(i));
            for (std::size_t i = 0; allObjects && i < n; ++i) {
                const JsonReader network = all.element(i);
                for (const auto& a : texts(member(network, "assignedAddresses"))
                                         .value_or(std::vector<std::string>{}))
                    addresses.push_back(firstPiece(a, '/').value_or(a));
            }
        } catch (const DecodeError&) {
            addresses.clear();
        }
        report.overlayAddresses = std::move(addresses);
    }
    return report;
}

// Health is not installed, with guidance to install Tailscale and its download link.
NetworkStatus noOverlayReport(const ReachabilityBasics& basics) {
    auto report = baseReport(OverlayKind::none, OverlayHealth::notInstalled, basics);
    report.guidance = ClientTexts::installTailscale(basics.computerName.value_or(""));
    report.actionURL = Url::parse(kTailscaleDownloadURL);
    return report;
}

} // namespace zelto
