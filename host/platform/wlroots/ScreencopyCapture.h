#pragma once
// A capture of one wlroots output, or of a rectangle of it, through the compositor's screencopy
// protocol into shared memory: the first picture at once, then only pictures the compositor
// reports damage for, at the rate it renders. Each stream has a Wayland connection of its own,
// used only from the stream's queue.
//
// Two buffers alternate: the compositor fills one while the caller reads the other, which stays
// untouched until the caller's next call, as CaptureStream asks.
//
// It tells when a picture may be there (setPictureReady): a thread of its own waits for the
// connection's socket to become readable (it never reads it: the owner's queue alone does), tells
// once, and waits until the next look has read the socket before it watches it again. Without
// it a picture the compositor finished just after the owner's tick waited for the next tick, and
// the compositor then rendered without a copy asked for.
//
// Threads: the owner's queue; the ready call runs on the watcher's thread.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/platform/CaptureStream.h"
#include "host/platform/linux/ReadyWatcher.h"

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
    bool setPictureReady(std::function<void()> ready) override;

    struct Wayland; // the connection and its objects

private:
    void request();
    std::optional<CapturedImage> look(bool force);
    void watch(int socket);

    Locate locate_;
    Area area_;
    bool showsCursor_;
    std::unique_ptr<Wayland> wayland_;

    std::atomic<bool> looking_{false}; // a look is under way on the owner's queue
    // Last: its thread ends before anything it reads goes.
    ReadyWatcher watcher_;
};

} // namespace zelto
