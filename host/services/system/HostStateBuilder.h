#pragma once
// The rows of a host-state snapshot made from the desktop's content: displays as the client sees
// them, the user's application windows (ordinary layer, at least 120 × 80 points, owned by a
// regular application, with a title that is not blank; on-screen windows first) and the
// applications that own a listed window, with their icons when already drawn.
//
// Threads: pure functions; any thread (the provider calls them on its queue).
#include <functional>
#include <optional>
#include <vector>

#include "host/platform/ScreenContent.h"
#include "kit/models/Devices.h"

namespace zelto {

struct HostStateBuilder {
    using IconLookup = std::function<std::optional<Bytes>(const ContentApplication&)>;

    static std::vector<DisplayInfo> displayInfos(const std::vector<ContentDisplay>& displays);
    static std::vector<WindowInfo> windowInfos(const ShareableContent& content);
    static std::vector<RunningAppInfo> appInfos(const ShareableContent& content,
                                                const std::vector<WindowInfo>& windows,
                                                const IconLookup& icon);
};

} // namespace zelto
