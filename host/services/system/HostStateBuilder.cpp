#include "host/services/system/HostStateBuilder.h"

#include <algorithm>
#include <map>
#include <set>

#include "kit/base/TextHelpers.h"

namespace zelto {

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
        result.push_back(WindowInfo{w.windowID, *w.title, w.owningApplication->bundleID,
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
