#include "host/services/system/HostStateBuilder.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "kit/base/TextHelpers.h"
#include "kit/base/Utf8.h"
#include "kit/json/Json.h"
#include "kit/protocol/ControlCoder.h"

namespace zelto {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6"; // …

// The JSON text of one byte of valid UTF-8: the quote, the backslash and the five control
// characters with a short escape take two bytes, the other control characters six ("\u001f"),
// every other byte (those of non-ASCII characters included) itself.
std::size_t jsonByteSize(unsigned char byte) {
    switch (byte) {
    case '"':
    case '\\':
    case '\b':
    case '\f':
    case '\n':
    case '\r':
    case '\t':
        return 2;
    default:
        return byte < 0x20 ? 6 : 1;
    }
}

} // namespace

std::size_t HostStateBuilder::jsonTextBytes(std::string_view text) {
    std::size_t size = 0;
    for (const char c : text)
        size += jsonByteSize(static_cast<unsigned char>(c));
    return size;
}

std::string HostStateBuilder::readableTitle(std::string_view title) {
    std::string text = sanitizeUtf8(title);
    if (jsonTextBytes(text) <= kReadableTitleBytes)
        return text;
    // Byte by byte within the budget, then back to the start of the character the cut fell in.
    const std::size_t budget = kReadableTitleBytes - kEllipsis.size();
    std::size_t used = 0;
    std::size_t end = 0;
    while (end < text.size() &&
           used + jsonByteSize(static_cast<unsigned char>(text[end])) <= budget)
        used += jsonByteSize(static_cast<unsigned char>(text[end++]));
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    // A character a person sees may be several code points (an accent, a flag): it stays whole
    // or goes.
    const auto count = graphemeCount(std::string_view(text).substr(0, end));
    auto whole = graphemePrefix(text, count);
    if (whole.size() > end)
        whole = graphemePrefix(text, count - 1);
    return std::string(whole) + std::string(kEllipsis);
}

std::size_t HostStateBuilder::fitWithin(HostState& state, std::size_t limit) {
    const std::size_t windowCount = state.windows.size();
    HostState frame = state;
    frame.windows.clear();
    frame.apps.clear();
    const std::size_t base = ControlCoder::encode(ControlMessage::HostState{frame}).size();
    // Each item's JSON on its own: a compact array is its items joined by commas.
    const auto joined = [](std::size_t items) { return items > 0 ? items - 1 : 0; };
    std::size_t whole = base + joined(windowCount) + joined(state.apps.size());
    std::vector<std::size_t> windowSizes;
    windowSizes.reserve(windowCount);
    for (const auto& window : state.windows) {
        windowSizes.push_back(toCompactJson(window).size());
        whole += windowSizes.back();
    }
    // An application's JSON with a count of 0, one entry per listing (an identifier may be
    // listed more than once): with a count of n it is the digits of n longer, less one.
    std::map<std::string, std::vector<std::size_t>> appSizes;
    for (const auto& app : state.apps) {
        whole += toCompactJson(app).size();
        auto atZero = app;
        atZero.windowCount = 0;
        appSizes[app.bundleID].push_back(toCompactJson(atZero).size());
    }
    if (whole <= limit)
        return windowCount;

    const auto digits = [](std::int64_t n) { return std::to_string(n).size(); };
    std::size_t size = base;
    std::size_t appsKept = 0;
    std::map<std::string, std::int64_t> keptCounts;
    std::size_t kept = 0;
    for (; kept < windowCount; ++kept) {
        const auto& window = state.windows[kept];
        std::size_t more = windowSizes[kept] + (kept > 0 ? 1 : 0);
        std::size_t newApps = 0;
        const auto app = window.appBundleID ? appSizes.find(*window.appBundleID) : appSizes.end();
        if (app != appSizes.end()) {
            const std::int64_t count = keptCounts[app->first];
            if (count == 0) {
                newApps = app->second.size();
                for (const auto atZero : app->second)
                    more += atZero - 1 + digits(1);
                more += appsKept > 0 ? newApps : newApps - 1;
            } else {
                more += (digits(count + 1) - digits(count)) * app->second.size();
            }
        }
        if (size + more > limit)
            break;
        size += more;
        appsKept += newApps;
        if (app != appSizes.end())
            ++keptCounts[app->first];
    }
    state.windows.resize(kept);
    std::erase_if(state.apps, [&](const RunningAppInfo& app) {
        const auto found = keptCounts.find(app.bundleID);
        return found == keptCounts.end() || found->second == 0;
    });
    for (auto& app : state.apps)
        app.windowCount = keptCounts[app.bundleID];
    return windowCount;
}

std::vector<DisplayInfo>
HostStateBuilder::displayInfos(const std::vector<ContentDisplay>& displays) {
    std::vector<DisplayInfo> result;
    result.reserve(displays.size());
    for (const auto& d : displays)
        result.push_back(
            DisplayInfo{d.id, d.name, d.pixelWidth, d.pixelHeight, d.desktopScale, d.isMain});
    return result;
}

std::vector<WindowInfo> HostStateBuilder::windowInfos(const ShareableContent& content) {
    std::set<std::int32_t> regularPIDs;
    for (const auto& app : content.applications)
        if (app.isRegular)
            regularPIDs.insert(app.processID);
    std::vector<WindowInfo> result;
    for (const auto& w : content.windows) {
        if (w.windowLayer != 0 || !(w.frame.width >= 120) || !(w.frame.height >= 80))
            continue;
        if (!w.owningApplication || !regularPIDs.count(w.owningApplication->processID))
            continue;
        if (!w.title || trimWhitespaceAndNewlines(*w.title).empty())
            continue;
        result.push_back(WindowInfo{w.windowID, readableTitle(*w.title),
                                    w.owningApplication->bundleID,
                                    w.owningApplication->applicationName, w.frame, w.isOnScreen});
    }
    std::stable_partition(result.begin(), result.end(),
                          [](const WindowInfo& w) { return w.isOnScreen; });
    return result;
}

std::vector<RunningAppInfo> HostStateBuilder::appInfos(const ShareableContent& content,
                                                       const std::vector<WindowInfo>& windows,
                                                       const IconLookup& icon) {
    std::map<std::string, std::int64_t> counts;
    for (const auto& w : windows)
        if (w.appBundleID && !w.appBundleID->empty())
            ++counts[*w.appBundleID];
    std::vector<RunningAppInfo> result;
    for (const auto& app : content.applications) {
        auto found = counts.find(app.bundleID);
        if (found == counts.end() || found->second < 1)
            continue;
        result.push_back(RunningAppInfo{app.bundleID, app.applicationName, app.processID,
                                        found->second, icon ? icon(app) : std::nullopt});
    }
    return result;
}

} // namespace zelto
