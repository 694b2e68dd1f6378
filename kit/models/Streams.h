#pragma once
// A client's request for a live video stream, the host's answer, and new limits for a running
// stream. `streamID`, chosen by the client, ties them together. Plain values.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kit/json/Json.h"

namespace zelto {

enum class VideoCodec { hevc, h264 };
ZELTO_STRING_ENUM(VideoCodec, hevc, h264)

// What to capture. The display and window cases share the label `id` and differ only by case.
struct StreamTarget {
    struct Display {
        std::uint32_t id;
    };
    // The main display as a whole.
    struct Unified {};
    struct Window {
        std::uint32_t id;
    };
    struct App {
        std::string bundleID;
    };
    std::variant<Display, Unified, Window, App> value;
};
ZELTO_CASE(StreamTarget::Display, "display", id)
ZELTO_CASE(StreamTarget::Unified, "unified")
ZELTO_CASE(StreamTarget::Window, "window", id)
ZELTO_CASE(StreamTarget::App, "app", bundleID)
ZELTO_PAYLOAD_ENUM(StreamTarget)

// The limits of one stream; `quality` runs nominally from 0 (lowest) to 1 (highest).
struct StreamConfig {
    std::int64_t maxDimension = 0;
    std::int64_t maxFPS = 0;
    VideoCodec codec = VideoCodec::hevc;
    double quality = 0;
    bool showsCursor = false;
};
ZELTO_RECORD(StreamConfig, maxDimension, maxFPS, codec, quality, showsCursor)

struct StartStream {
    std::uint32_t streamID = 0;
    StreamTarget target;
    StreamConfig config;
    std::optional<double> clientPointWidth = std::nullopt;
    std::optional<double> clientPointHeight = std::nullopt;
};
ZELTO_RECORD(StartStream, streamID, target, config, clientPointWidth, clientPointHeight)

// `contentRect` is the captured area in global display points; normalised pointer positions of
// input events are fractions of it.
struct StreamStarted {
    std::uint32_t streamID = 0;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    Rect contentRect;
};
ZELTO_RECORD(StreamStarted, streamID, pixelWidth, pixelHeight, contentRect)

// New limits for a running stream, replacing the old ones whole.
struct UpdateStream {
    std::uint32_t streamID = 0;
    StreamConfig config;
};
ZELTO_RECORD(UpdateStream, streamID, config)

} // namespace zelto
