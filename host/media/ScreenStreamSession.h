#pragma once
// The stream session of a real screen: it finds its target in the desktop's content (a display,
// the whole screen, one window or one application), captures it on a timer at the stream's frame
// rate (at most 120 per second; an unchanged picture is skipped) or, for a display whose capture
// tells when a picture arrives, as each arrives but not more often than that rate (one that also
// tells of its end is taken on the ticks alone, and the timer rests from a tick that finds the
// screen still until the next picture or key frame), converts each picture to the encoded size
// and hands it to an encoder, which sends the codec configuration and the video packets straight
// to the client's sink.
//
// A display is captured and converted once for all its watchers (SharedDisplayCapture) and
// encoded once for all those with the same settings whose links keep up (EncoderGroup). Which
// encoder the stream feeds is its StreamEncoder's to keep. Each tick first asks the link (the
// StreamEncoder's LinkPacer on the sink's LinkStatus): while the client's link holds more than it
// can carry soon, the tick is skipped, and once that lasts the stream gets an encoder of its own,
// capped under the link's rate.
//
//   created --start()--> locating --content--> capturing --stop()/fail--> stopped
//                            ^                      |
//                            +---- restart ---------+   (longest side or codec changed; a refit)
//
// What the stream shows is found by a StreamTargetResolver each time the content is read. Window
// and application streams ("window-like") also keep their content rectangle current (a
// ContentRectTracker, re-announcing `streamStarted` when it moves), have their window fitted to
// the client's screen by a WindowFit (which gives the fit up when the user resizes the window and
// puts the window back when the stream stops), and bring the application forward before input
// at most once a second (through the resolver). An application with a main window is streamed as
// that window; one without is streamed as the union of its windows, which is then also exactly
// the picture, so pointer positions map onto what the client sees.
//
// Threads: every public call returns at once and runs on the session's queue
// ("zelto.stream.<id>"), where capture, conversion, the fit, the rectangle tracker and their
// timers run too; encoding runs on the pipeline's own thread; activation runs on the main thread.
// `currentContentRect` reads the tracker's snapshot under a mutex and never waits; `stopAndWait`
// waits on the session's queue. Delays and "now" come from the TimerSource (the frame timer alone
// uses the queue's own clock).
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/base/ClientTexts.h"
#include "host/base/MainExecutor.h"
#include "host/base/SerialQueue.h"
#include "host/base/TimerSource.h"
#include "host/media/ContentRectTracker.h"
#include "host/media/FrameConverter.h"
#include "host/media/SharedDisplayCapture.h"
#include "host/media/StreamEncoder.h"
#include "host/media/StreamGeometry.h"
#include "host/media/StreamSession.h"
#include "host/media/StreamTargetResolver.h"
#include "host/media/WindowFit.h"
#include "host/platform/ScreenContent.h"
#include "host/platform/WindowControl.h"

namespace zelto {

class ScreenStreamSession final : public StreamSession,
                                  public std::enable_shared_from_this<ScreenStreamSession> {
public:
    struct Dependencies {
        std::shared_ptr<ScreenContent> content;
        // Absent: windows are captured as they are, never fitted, raised or tracked by the window
        // manager's list.
        std::shared_ptr<WindowControl> windows = nullptr;
        // Where activation runs; absent: on the session's queue.
        std::shared_ptr<MainExecutor> mainThread = nullptr;
        std::shared_ptr<TimerSource> timers = TimerSource::system();
        // The detail of "stream.content" when the content list is missing without a reason: the
        // likeliest cause on this desktop.
        std::string noShareableContent = std::string(ClientTexts::kNoShareableContent);
    };

    static std::shared_ptr<StreamSession>
    create(const StartStream& request, std::weak_ptr<StreamOutputSink> sink, Dependencies deps);
    // A session that only knows the content (displays stream fully; windows are not fitted).
    static std::shared_ptr<StreamSession> create(const StartStream& request,
                                                 std::weak_ptr<StreamOutputSink> sink,
                                                 std::shared_ptr<ScreenContent> content);
    // A factory for the runtime: every session made shares the dependencies.
    static StreamSessionFactory factory(Dependencies deps);

    // Made only by create(), which gives the session its fit, rectangle tracker and target
    // resolver once it is shared.
    struct Key {
        explicit Key() = default;
    };
    ScreenStreamSession(Key, const StartStream& request, std::weak_ptr<StreamOutputSink> sink,
                        Dependencies deps);
    ~ScreenStreamSession() override;

    std::uint32_t streamID() const override { return request_.streamID; }
    void start() override;
    void stop() override;
    void stopAndWait() override;
    void update(const StreamConfig& config) override;
    void requestKeyframe() override;
    void updateAspect(double pointsWide, double pointsHigh) override;
    void setAutoFit(bool enabled) override;
    void setWindowScale(double scale) override;
    void raiseForInput() override;
    Rect currentContentRect() override;

private:
    // All below run on the session's queue, and each asserts it (ZELTO_ASSERT_ON_QUEUE), but
    // unwatchShared, which the destructor also calls.
    void locateContentAndStart();
    void startCapture(const ShareableContent& content);
    void fail(const char* code, const std::string& detail);
    void stopLocked();
    // Stops and finds the content again (a new size, codec or fit).
    void restartCapture();
    void stopAndRestore();
    void tearDownCapture();
    void announceStarted();
    void startFrameTimer();
    // Wake-ups from the display's shared capture, when it gives them.
    void watchShared();
    void unwatchShared();
    void pictureReady();
    // Whether a wake-up came too soon after the last picture for the client's rate (it then runs
    // again when the interval is over).
    bool holdForFrameRate();
    // On a tick: captures now, or when the encoder is about to be free.
    void paceCapture();
    // Whether this tick may capture as far as the link goes (the stream's encoder paces it).
    bool linkAllowsCapture();
    void captureFrame();
    // The next picture to encode (nothing when the screen has not changed), from the display's
    // shared capture or the session's own; throws CaptureError.
    struct Taken {
        std::shared_ptr<AVFrame> picture;
        std::uint64_t ptsMicros = 0;
        Rect source;
        std::uint64_t sequence = 0; // of the shared capture
    };
    std::optional<Taken> takePicture(bool force);
    // The picture to the stream's encoder (`force`: even when another watcher already had this
    // picture encoded).
    void submit(Taken taken, bool force);
    // An encoder for this stream alone (no display), or the one shared with the display's
    // watchers with the same settings; false (the stream failed) when none opens.
    bool openEncoder(const SharedDisplayCapture* display);
    void contentRectChanged(ContentRectTracker::Change change);

    void pushFitState(bool fitted);

    const StartStream request_;
    const std::weak_ptr<StreamOutputSink> sink_;
    const std::shared_ptr<ScreenContent> content_;
    const std::shared_ptr<WindowControl> windows_;
    const std::shared_ptr<MainExecutor> mainThread_;
    const std::shared_ptr<TimerSource> timers_;
    const std::string noShareableContent_;

    StreamConfig config_;
    PixelSize encodedSize_;
    bool stopped_ = false;
    bool announced_ = false;
    bool forceFrame_ = false;
    // Shared with the pipeline, which drops pictures of an earlier capture.
    const std::shared_ptr<std::atomic<std::int64_t>> epoch_;

    // A display is captured and converted once for all its watchers (shared_); a window or an
    // application by the session itself (capture_ and converter_).
    std::shared_ptr<SharedDisplayCapture> shared_;
    std::uint32_t sharedDisplay_ = 0;
    std::uint64_t seenSequence_ = 0;
    std::unique_ptr<CaptureStream> capture_;
    std::unique_ptr<FrameConverter> converter_;
    StreamEncoder encoder_; // its own, or the one it shares
    QueueTimer frameTimer_;
    // The frame timer stopped: the display's capture tells when a picture arrives or it ends, and
    // the last tick found no picture.
    bool resting_ = false;
    QueueTimer deferredCapture_;
    bool captureDeferred_ = false;
    // Wake-ups: the watcher's id with the shared capture (0: none; the frame timer alone),
    // whether one is posted to the queue (set on the capture's thread), when the last picture
    // was taken (monotonic microseconds) and whether a wake-up waits for the frame interval.
    std::uint64_t wakeID_ = 0;
    std::atomic<bool> wakePosted_{false};
    std::optional<std::int64_t> lastTakenMicros_;
    QueueTimer wakeTimer_;
    bool wakeScheduled_ = false;

    // Window-like targets.
    std::unique_ptr<WindowFit> fit_;            // set by create(); never replaced
    std::unique_ptr<ContentRectTracker> rects_; // set by create(); never replaced
    // Set by create(); never replaced. It uses the fit, and goes before it.
    std::unique_ptr<StreamTargetResolver> targets_;

    // Declared last: destroyed first, so no queued work outlives the members above.
    SerialQueue queue_;
};

} // namespace zelto
