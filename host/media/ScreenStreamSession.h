#pragma once
// The stream session of a real screen: it finds its target in the desktop's content, captures it
// on a timer at the stream's frame rate (at most 120 per second; an unchanged picture is skipped),
// converts each picture to the encoded size and hands it to an EncodePipeline, whose encoder sends
// the codec configuration and the video packets straight to the client's sink.
//
//   created --start()--> locating --content--> capturing --stop()/fail--> stopped
//                            ^                      |
//                            +---- restart ---------+   (update of the longest side or the codec)
//
// Display and whole-screen (`unified`) targets are captured; a window or application target that
// exists fails with "stream.output" until window capture is built.
//
// Threads: every public call returns at once and runs on the session's queue
// ("zelto.stream.<id>"), where capture and conversion run too; encoding runs on the pipeline's own
// thread. `currentContentRect` reads a snapshot under a mutex and never waits on the queue.
#include <atomic>
#include <memory>
#include <mutex>

#include "host/base/SerialQueue.h"
#include "host/media/EncodePipeline.h"
#include "host/media/FrameConverter.h"
#include "host/media/StreamGeometry.h"
#include "host/media/StreamSession.h"
#include "host/platform/ScreenContent.h"

namespace zelto {

class ScreenStreamSession final : public StreamSession,
                                  public std::enable_shared_from_this<ScreenStreamSession> {
public:
    static std::shared_ptr<StreamSession> create(const StartStream& request,
                                                 std::weak_ptr<StreamOutputSink> sink,
                                                 std::shared_ptr<ScreenContent> content);
    // A factory for the runtime: every session made shares `content`.
    static StreamSessionFactory factory(std::shared_ptr<ScreenContent> content);

    ScreenStreamSession(const StartStream& request, std::weak_ptr<StreamOutputSink> sink,
                        std::shared_ptr<ScreenContent> content);
    ~ScreenStreamSession() override;

    std::uint32_t streamID() const override { return request_.streamID; }
    void start() override;
    void stop() override;
    void update(const StreamConfig& config) override;
    void requestKeyframe() override;
    void updateAspect(double pointsWide, double pointsHigh) override;
    void setAutoFit(bool enabled) override;
    void setWindowScale(double scale) override;
    void raiseForInput() override;
    Rect currentContentRect() override;

private:
    // All below run on the session's queue.
    void locateContentAndStart();
    void startCapture(const ShareableContent& content);
    void fail(const char* code, const std::string& detail);
    void stopLocked();
    void tearDownCapture();
    void announceStarted();
    void startFrameTimer();
    void captureFrame();
    void setContentRect(const Rect& rect);

    const StartStream request_;
    const std::weak_ptr<StreamOutputSink> sink_;
    const std::shared_ptr<ScreenContent> content_;

    StreamConfig config_;
    PixelSize encodedSize_;
    bool stopped_ = false;
    bool announced_ = false;
    bool forceFrame_ = false;
    // Shared with the pipeline, which drops pictures of an earlier capture.
    const std::shared_ptr<std::atomic<std::int64_t>> epoch_;

    std::unique_ptr<CaptureStream> capture_;
    std::unique_ptr<FrameConverter> converter_;
    std::shared_ptr<EncodePipeline> pipeline_;
    QueueTimer frameTimer_;

    mutable std::mutex rectMutex_;
    Rect contentRect_; // guarded by rectMutex_

    // Declared last: destroyed first, so no queued work outlives the members above.
    SerialQueue queue_;
};

} // namespace zelto
