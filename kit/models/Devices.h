#pragma once
// The identity a device presents in the handshake, and the rows of the host snapshot the client
// picks a stream target from: displays, windows and running applications. Plain values: no
// threads, no I/O; safe to copy between queues.
#include <cstdint>
#include <optional>
#include <string>

#include "kit/json/Json.h"

namespace zelto {

// The identity of one device (client in `Hello`, host in `HelloAck`).
struct DeviceInfo {
    std::string name;
    std::string model;
    std::string osVersion;
    Uuid deviceID;
};
ZELTO_RECORD(DeviceInfo, name, model, osVersion, deviceID)

// One display of the host; `id` is what the stream target `display` names.
struct DisplayInfo {
    std::uint32_t id = 0;
    std::string name;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    double scale = 1;
    bool isMain = false;
};
ZELTO_RECORD(DisplayInfo, id, name, pixelWidth, pixelHeight, scale, isMain)

// One window of the host; `frame` is in global display points, origin top-left of the main
// display, y downwards.
struct WindowInfo {
    std::uint32_t id = 0;
    std::string title;
    std::optional<std::string> appBundleID = std::nullopt;
    std::string appName;
    Rect frame;
    bool isOnScreen = false;
};
ZELTO_RECORD(WindowInfo, id, title, appBundleID, appName, frame, isOnScreen)

// One running application; identified by its bundle identifier (never written to JSON).
struct RunningAppInfo {
    std::string bundleID;
    std::string name;
    std::int32_t pid = 0;
    std::int64_t windowCount = 0;
    std::optional<Bytes> iconPNG = std::nullopt;

    const std::string& id() const { return bundleID; }
};
ZELTO_RECORD(RunningAppInfo, bundleID, name, pid, windowCount, iconPNG)

} // namespace zelto
