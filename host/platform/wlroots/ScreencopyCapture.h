#pragma once
// A capture of one wlroots output, or of a rectangle of it, through the compositor's screencopy
// protocol into shared memory: the first picture at once, then only pictures the compositor
// reports damage for, at the rate it renders. Each stream has a Wayland connection of its own,
// used only from the stream's queue, so it needs no thread.
//
// Two buffers alternate: the compositor fills one while the caller reads the other, which stays
// untouched until the caller's next call, as CaptureStream asks.
//
// Threads: the owner's queue only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/platform/CaptureStream.h"

namespace zelto {

class ScreencopyCapture final : public CaptureStream {
public:
    // Where the captured area is now: the output's connector, the area in global points and the
    // same area in the output's own points; nullopt when it is gone (the stream then ends).
    struct Area {
        std::string connector;
        Rect global;
        Rect onOutput;
        bool wholeOutput = true;
    };
    using Locate = std::function<std::optional<Area>()>;

    // Connects to the session's compositor and finds the output; throws CaptureError.
    ScreencopyCapture(Locate locate, const CaptureOptions& options);
    ~ScreencopyCapture() override;

    std::optional<CapturedImage> nextFrame(bool force) override;
    void setShowsCursor(bool shows) override;
    Rect sourceRect() const override;

    struct Wayland; // the connection and its objects

private:
    void request();

    Locate locate_;
    Area area_;
    bool showsCursor_;
    std::unique_ptr<Wayland> wayland_;
};

} // namespace zelto
