#include "host/media/ScreenStreamSession.h"

#include <string>
#include <type_traits>
#include <variant>

#include "host/base/Log.h"
#include "kit/models/WireError.h"
#include "kit/protocol/ControlMessage.h"

namespace zelto {

namespace {

// What a target resolved to in the content.
struct CaptureSource {
    std::uint32_t displayID = 0;
    Rect contentRect;
    double scale = 1.0;
};

struct TargetFailure {
    const char* code;
    std::string detail;
};

const ContentDisplay* mainDisplay(const ShareableContent& content) {
    for (const auto& d : content.displays)
        if (d.isMain)
            return &d;
    return content.displays.empty() ? nullptr : &content.displays.front();
}

std::variant<CaptureSource, TargetFailure> resolveTarget(const StreamTarget& target,
                                                         const ShareableContent& content) {
    return std::visit(
        [&](const auto& t) -> std::variant<CaptureSource, TargetFailure> {
            using T = std::decay_t<decltype(t)>;
            if constexpr (std::is_same_v<T, StreamTarget::Display>) {
                for (const auto& d : content.displays)
                    if (d.id == t.id)
                        return CaptureSource{d.id, d.bounds, d.scale};
                return TargetFailure{"stream.target",
                                     "display " + std::to_string(t.id) + " not found"};
            } else if constexpr (std::is_same_v<T, StreamTarget::Unified>) {
                if (const auto* d = mainDisplay(content))
                    return CaptureSource{d->id, d->bounds, d->scale};
                return TargetFailure{"stream.target", "no displays available"};
            } else if constexpr (std::is_same_v<T, StreamTarget::Window>) {
                for (const auto& w : content.windows)
                    if (w.windowID == t.id)
                        return TargetFailure{"stream.output",
                                             "window capture is not available on this host"};
                return TargetFailure{"stream.target",
                                     "window " + std::to_string(t.id) + " not found"};
            } else {
                for (const auto& a : content.applications)
                    if (a.bundleID == t.bundleID)
                        return TargetFailure{"stream.output",
                                             "application capture is not available on this host"};
                return TargetFailure{"stream.target", "app " + t.bundleID + " not running"};
            }
        },
        target.value);
}

} // namespace

std::shared_ptr<StreamSession> ScreenStreamSession::create(const StartStream& request,
                                                           std::weak_ptr<StreamOutputSink> sink,
                                                           std::shared_ptr<ScreenContent> content) {
    return std::make_shared<ScreenStreamSession>(request, std::move(sink), std::move(content));
}

StreamSessionFactory ScreenStreamSession::factory(std::shared_ptr<ScreenContent> content) {
    return [content](const StartStream& request, std::weak_ptr<StreamOutputSink> sink) {
        return create(request, std::move(sink), content);
    };
}

ScreenStreamSession::ScreenStreamSession(const StartStream& request,
                                         std::weak_ptr<StreamOutputSink> sink,
                                         std::shared_ptr<ScreenContent> content)
    : request_(request), sink_(std::move(sink)), content_(std::move(content)),
      config_(request.config), epoch_(std::make_shared<std::atomic<std::int64_t>>(0)),
      queue_("zelto.stream." + std::to_string(request.streamID)) {}

ScreenStreamSession::~ScreenStreamSession() {
    frameTimer_.cancel();
}

void ScreenStreamSession::start() {
    queue_.async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->locateContentAndStart();
    });
}

void ScreenStreamSession::stop() {
    queue_.async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->stopLocked();
    });
}

void ScreenStreamSession::update(const StreamConfig& config) {
    queue_.async([weak = weak_from_this(), config] {
        auto self = weak.lock();
        if (!self || self->stopped_)
            return;
        if (config.maxDimension != self->config_.maxDimension ||
            config.codec != self->config_.codec) {
            self->config_ = config;
            self->stopLocked();
            self->stopped_ = false;
            self->announced_ = false;
            self->locateContentAndStart();
            return;
        }
        const bool newRate = config.maxFPS != self->config_.maxFPS;
        self->config_ = config;
        if (self->pipeline_)
            self->pipeline_->applyRateControl(config.maxFPS, config.quality);
        if (self->capture_) {
            self->capture_->setShowsCursor(config.showsCursor);
            if (newRate)
                self->startFrameTimer();
        }
    });
}

void ScreenStreamSession::requestKeyframe() {
    queue_.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->pipeline_)
            return;
        self->pipeline_->requestKeyframe();
        // An unchanged screen sends nothing; the key frame still has to come.
        self->forceFrame_ = true;
    });
}

// Fitting applies to window-like targets only; display streams have nothing to fit or raise.
void ScreenStreamSession::updateAspect(double, double) {}
void ScreenStreamSession::setAutoFit(bool) {}
void ScreenStreamSession::setWindowScale(double) {}
void ScreenStreamSession::raiseForInput() {}

Rect ScreenStreamSession::currentContentRect() {
    std::lock_guard lock(rectMutex_);
    return contentRect_;
}

void ScreenStreamSession::setContentRect(const Rect& rect) {
    std::lock_guard lock(rectMutex_);
    contentRect_ = rect;
}

void ScreenStreamSession::locateContentAndStart() {
    const auto epoch = epoch_->load();
    content_->requestContent([weak = weak_from_this(), epoch](ContentResult result) {
        auto self = weak.lock();
        if (!self)
            return;
        self->queue_.async([weak, epoch, result = std::move(result)] {
            auto self = weak.lock();
            if (!self || self->stopped_ || self->epoch_->load() != epoch)
                return;
            if (!result.content) {
                self->fail("stream.content",
                           result.error.empty()
                               ? "no shareable content (Screen Recording permission?)"
                               : result.error);
                return;
            }
            self->startCapture(*result.content);
        });
    });
}

void ScreenStreamSession::tearDownCapture() {
    frameTimer_.cancel();
    frameTimer_ = QueueTimer{};
    capture_.reset();
    converter_.reset();
    pipeline_.reset();
}

void ScreenStreamSession::startCapture(const ShareableContent& content) {
    tearDownCapture();

    auto resolved = resolveTarget(request_.target, content);
    if (auto* failure = std::get_if<TargetFailure>(&resolved)) {
        fail(failure->code, failure->detail);
        return;
    }
    const auto source = std::get<CaptureSource>(resolved);
    setContentRect(source.contentRect);
    encodedSize_ = encodedSize(source.contentRect.width, source.contentRect.height, source.scale,
                               config_.maxDimension);

    std::unique_ptr<VideoEncoder> encoder;
    try {
        encoder = std::make_unique<VideoEncoder>(static_cast<int>(encodedSize_.width),
                                                 static_cast<int>(encodedSize_.height),
                                                 config_.codec, config_.maxFPS, config_.quality);
    } catch (const WireError& e) {
        fail("stream.encoder", e.message);
        return;
    }
    const auto streamID = request_.streamID;
    encoder->onCodecConfig = [sink = sink_, streamID](Bytes record) {
        if (auto client = sink.lock())
            client->sendVideo(
                VideoPacket{streamID, VideoPacketFlags::codecConfig, 0, std::move(record)}, false);
    };
    encoder->onEncodedChunk = [sink = sink_, streamID](VideoEncoder::EncodedChunk chunk) {
        auto client = sink.lock();
        if (!client)
            return;
        const bool key = chunk.isKeyframe;
        client->sendVideo(VideoPacket{streamID,
                                      key ? VideoPacketFlags::keyframe : VideoPacketFlags{},
                                      chunk.ptsMicros, std::move(chunk.data)},
                          !key);
    };

    try {
        capture_ =
            content_->openDisplayCapture(source.displayID, CaptureOptions{config_.showsCursor});
    } catch (const CaptureError& e) {
        fail("stream.output", e.what());
        return;
    }
    converter_ = std::make_unique<FrameConverter>(static_cast<int>(encodedSize_.width),
                                                  static_cast<int>(encodedSize_.height));
    pipeline_ = std::make_shared<EncodePipeline>(streamID, std::move(encoder), epoch_);

    // The first picture proves the capture runs; it is also the stream's first frame.
    std::optional<CapturedImage> first;
    try {
        first = capture_->nextFrame(true);
    } catch (const CaptureError& e) {
        fail("stream.start", e.what());
        return;
    }
    announceStarted();
    Log::stream.v("stream " + std::to_string(streamID) + " started " +
                  std::to_string(encodedSize_.width) + "x" + std::to_string(encodedSize_.height) +
                  " rect=" + describeRect(source.contentRect));
    if (first)
        if (auto picture = converter_->convert(*first))
            pipeline_->submit(std::move(picture), first->ptsMicros, epoch_->load());
    startFrameTimer();
}

void ScreenStreamSession::startFrameTimer() {
    frameTimer_.cancel();
    const auto interval = captureInterval(config_.maxFPS);
    frameTimer_ = queue_.repeating(interval, interval, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->captureFrame();
    });
}

void ScreenStreamSession::captureFrame() {
    if (stopped_ || !capture_ || !pipeline_)
        return;
    std::optional<CapturedImage> image;
    try {
        image = capture_->nextFrame(forceFrame_);
    } catch (const CaptureError& e) {
        fail("stream.capture", e.what());
        return;
    }
    forceFrame_ = false;
    if (!image)
        return;
    if (auto picture = converter_->convert(*image))
        pipeline_->submit(std::move(picture), image->ptsMicros, epoch_->load());
}

void ScreenStreamSession::announceStarted() {
    announced_ = true;
    if (auto sink = sink_.lock())
        sink->send(ControlMessage::StreamStarted{StreamStarted{
            request_.streamID, encodedSize_.width, encodedSize_.height, currentContentRect()}});
}

void ScreenStreamSession::fail(const char* code, const std::string& detail) {
    Log::stream.error("stream %u failed: %s", request_.streamID, detail.c_str());
    if (auto sink = sink_.lock())
        sink->send(ControlMessage::Error{
            WireError(code, "stream " + std::to_string(request_.streamID) + ": " + detail)});
    stopLocked();
}

void ScreenStreamSession::stopLocked() {
    epoch_->fetch_add(1);
    if (stopped_)
        return;
    stopped_ = true;
    tearDownCapture();
}

} // namespace zelto
