#pragma once
// A capture through kwin's screen-cast interface (zkde_screencast_unstable_v1, granted only to a
// program kwin's installed desktop entry names): kwin records one output or one window into a
// PipeWire stream, which PipeWireFrames consumes. kwin sends a picture only when what it records
// changed. The cursor is drawn in or left out as asked; changing that starts a new stream (kwin
// fixes it when a stream starts).
//
// A stream kwin closes (its window or output is gone) ends the capture: nextFrame throws
// CaptureError with the reason.
//
// Threads: one at a time (the stream session's); PipeWire runs on a thread of its own.
#include <functional>
#include <memory>
#include <string>

#include "host/platform/CaptureStream.h"
#include "host/platform/wayland/PipeWireFrames.h"

struct zkde_screencast_stream_unstable_v1;

namespace zelto {

class KwinWayland;

class KwinCapture final : public CaptureStream {
public:
    // What is recorded: an output by its name, or a window by kwin's id for it ("{uuid}").
    struct Target {
        enum class Kind { output, window } kind = Kind::output;
        std::string id;
    };
    // Starts the stream and waits for its first picture; throws CaptureError.
    KwinCapture(Target target, Rect area, const CaptureOptions& options);
    ~KwinCapture() override;

    std::optional<CapturedImage> nextFrame(bool force) override;
    void setShowsCursor(bool shows) override;
    Rect sourceRect() const override { return area_; }

    struct Stream;

private:
    void open();
    void close();

    const Target target_;
    const Rect area_;
    bool showsCursor_;
    std::unique_ptr<KwinWayland> wayland_;
    std::unique_ptr<Stream> stream_;
    std::unique_ptr<PipeWireFrames> frames_;
    bool forceNext_ = false;
};

} // namespace zelto
