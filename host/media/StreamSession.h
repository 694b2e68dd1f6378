#pragma once
// One live capture and encoding for one stream request of one client. The client connection keeps
// its sessions in a table by stream id and steers them; a session sends `streamStarted`,
// `fitState`, its errors and its video to the connection through the StreamOutputSink it holds
// weakly.
//
// Threads: each session owns a serial queue labelled "zelto.stream.<stream id>" (its encoding runs
// on an encode queue of its own). Calls come from the connection's queue. Every call below
// returns at once and does its work on the session's queue, except `currentContentRect` and
// `stopAndWait`, which wait for it.
#include <cstdint>
#include <functional>
#include <memory>

#include "host/base/StreamOutputSink.h"
#include "kit/base/Rect.h"
#include "kit/models/Streams.h"

namespace zelto {

class StreamSession {
public:
    virtual ~StreamSession() = default;

    virtual std::uint32_t streamID() const = 0;

    // Finds the requested display, window or application and starts capture and encoding; sends
    // `streamStarted` once capture runs, or an `error` whose code begins with "stream." (the
    // session then stops by itself, without a further notice).
    virtual void start() = 0;
    // Puts a fitted window back and stops capture and encoder; sends nothing to the client.
    virtual void stop() = 0;
    // As stop(), and returns only once the window is back and capture has ended: for a closing
    // connection, so a host that exits leaves no window fitted. Waits on the session's queue.
    virtual void stopAndWait() { stop(); }
    // A new configuration (a restart when the longest side or the codec changes).
    virtual void update(const StreamConfig& config) = 0;
    // Forces a key frame on the next encoded frame.
    virtual void requestKeyframe() = 0;
    // The client's screen size in points; window and application streams are refitted.
    virtual void updateAspect(double pointsWide, double pointsHigh) = 0;
    // Fit-to-screen on or off; the session reports the outcome with `fitState`.
    virtual void setAutoFit(bool enabled) = 0;
    // Scale of the fitted window relative to the client's screen (clamped to 0.3...1.0).
    virtual void setWindowScale(double scale) = 0;
    // Brings the captured application forward before injected input, at most once per second.
    virtual void raiseForInput() = 0;

    // The captured area in global display points; empty while nothing is captured. Waits on the
    // session's queue: callers are leaves of the wait graph (the connection's queue).
    virtual Rect currentContentRect() = 0;
};

// Makes a new, not yet started session for one request, holding `sink` weakly.
using StreamSessionFactory = std::function<std::shared_ptr<StreamSession>(
    const StartStream& request, std::weak_ptr<StreamOutputSink> sink)>;

} // namespace zelto
