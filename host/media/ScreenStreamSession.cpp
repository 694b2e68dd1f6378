#include "host/media/ScreenStreamSession.h"

#include <string>

#include "host/base/AllocatorTuning.h"
#include "host/base/ClientTexts.h"
#include "host/base/Clock.h"
#include "host/base/Log.h"
#include "host/platform/StandInPlatform.h"
#include "kit/models/WireError.h"
#include "kit/protocol/ControlMessage.h"

namespace zelto {

std::shared_ptr<StreamSession> ScreenStreamSession::create(const StartStream& request,
                                                           std::weak_ptr<StreamOutputSink> sink,
                                                           Dependencies deps) {
    auto session =
        std::make_shared<ScreenStreamSession>(Key{}, request, std::move(sink), std::move(deps));
    std::optional<double> clientAspect;
    if (request.clientPointWidth && request.clientPointHeight && *request.clientPointWidth > 0 &&
        *request.clientPointHeight > 0)
        clientAspect = *request.clientPointWidth / *request.clientPointHeight;
    // The callbacks run on the session's queue, only while the session lives: from its own calls,
    // or from the fit's timers, which hold it for the run.
    ScreenStreamSession* const self = session.get();
    session->fit_ = std::make_unique<WindowFit>(
        session->windows_, session->timers_, session->queue_, session,
        StreamTargetResolver::isWindowLike(request.target), clientAspect,
        WindowFit::Callbacks{[self](bool fitted) { self->pushFitState(fitted); },
                             [self] { self->restartCapture(); },
                             [self] { return !self->stopped_; }});
    session->rects_ = std::make_unique<ContentRectTracker>(
        session->windows_, session->timers_, session->queue_, session,
        [self](ContentRectTracker::Change change) { self->contentRectChanged(change); });
    session->targets_ = std::make_unique<StreamTargetResolver>(
        request.target, session->windows_, session->mainThread_, session->timers_, *session->fit_);
    return session;
}

std::shared_ptr<StreamSession> ScreenStreamSession::create(const StartStream& request,
                                                           std::weak_ptr<StreamOutputSink> sink,
                                                           std::shared_ptr<ScreenContent> content) {
    Dependencies deps;
    deps.content = std::move(content);
    return create(request, std::move(sink), std::move(deps));
}

StreamSessionFactory ScreenStreamSession::factory(Dependencies deps) {
    return
        [deps = std::move(deps)](const StartStream& request, std::weak_ptr<StreamOutputSink> sink) {
            return create(request, std::move(sink), deps);
        };
}

ScreenStreamSession::ScreenStreamSession(Key, const StartStream& request,
                                         std::weak_ptr<StreamOutputSink> sink, Dependencies deps)
    : request_(request), sink_(std::move(sink)), content_(std::move(deps.content)),
      windows_(deps.windows ? std::move(deps.windows) : std::make_shared<StandInWindowControl>()),
      mainThread_(deps.mainThread ? std::move(deps.mainThread)
                                  : std::make_shared<StandInMainExecutor>()),
      timers_(deps.timers ? std::move(deps.timers) : TimerSource::system()),
      noShareableContent_(std::move(deps.noShareableContent)), config_(request.config),
      epoch_(std::make_shared<std::atomic<std::int64_t>>(0)),
      encoder_(request.streamID, sink_, epoch_),
      queue_("zelto.stream." + std::to_string(request.streamID)) {}

ScreenStreamSession::~ScreenStreamSession() {
    // Before the queue goes: the capture's wake-ups post to it.
    unwatchShared();
    frameTimer_.cancel();
    wakeTimer_.cancel();
    deferredCapture_.cancel();
    targets_.reset();
    fit_.reset(); // these cancel their timers while the queue still stands
    rects_.reset();
}

void ScreenStreamSession::start() {
    queue_.async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->locateContentAndStart();
    });
}

// The session is held until the work has run: a window it fitted is put back even when the
// connection lets go of the session at once.
void ScreenStreamSession::stop() {
    queue_.async([self = shared_from_this()] { self->stopAndRestore(); });
}

void ScreenStreamSession::stopAndWait() {
    queue_.sync([self = shared_from_this()] { self->stopAndRestore(); });
}

void ScreenStreamSession::stopAndRestore() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    fit_->restore();
    stopLocked();
}

void ScreenStreamSession::update(const StreamConfig& config) {
    queue_.async([weak = weak_from_this(), config] {
        auto self = weak.lock();
        if (!self || self->stopped_)
            return;
        if (config.maxDimension != self->config_.maxDimension ||
            config.codec != self->config_.codec) {
            self->config_ = config;
            self->restartCapture();
            return;
        }
        const bool newRate = config.maxFPS != self->config_.maxFPS;
        const bool newCursor = config.showsCursor != self->config_.showsCursor;
        self->config_ = config;
        if (self->encoder_.isOpen()) {
            try {
                if (self->encoder_.retune(self->shared_.get(), config))
                    self->forceFrame_ = true;
            } catch (const EncoderError& e) {
                self->fail("stream.encoder", e.what());
                return;
            }
        }
        if (self->shared_ && newCursor) {
            // The display's capture with the other cursor setting, shared with its watchers.
            self->unwatchShared();
            try {
                self->shared_ = SharedDisplayCapture::open(
                    self->content_, self->sharedDisplay_, CaptureOptions{config.showsCursor},
                    static_cast<int>(self->encodedSize_.width),
                    static_cast<int>(self->encodedSize_.height));
            } catch (const CaptureError& e) {
                self->fail("stream.capture", e.what());
                return;
            }
            self->watchShared();
            self->seenSequence_ = 0;
            self->forceFrame_ = true;
        }
        if (self->capture_)
            self->capture_->setShowsCursor(config.showsCursor);
        // A resting timer starts again: the new capture may not tell of its pictures.
        if ((self->capture_ || self->shared_) && (newRate || self->resting_))
            self->startFrameTimer();
    });
}

void ScreenStreamSession::requestKeyframe() {
    queue_.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->encoder_.isOpen())
            return;
        self->encoder_.requestKeyframe();
        // An unchanged screen sends nothing; the key frame still has to come.
        self->forceFrame_ = true;
        if (self->resting_)
            self->startFrameTimer();
    });
}

Rect ScreenStreamSession::currentContentRect() {
    return rects_->published();
}

void ScreenStreamSession::locateContentAndStart() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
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
                           result.error.empty() ? self->noShareableContent_ : result.error);
                return;
            }
            self->startCapture(*result.content);
        });
    });
}

void ScreenStreamSession::tearDownCapture() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    frameTimer_.cancel();
    frameTimer_ = QueueTimer{};
    resting_ = false;
    deferredCapture_.cancel();
    deferredCapture_ = QueueTimer{};
    captureDeferred_ = false;
    wakeTimer_.cancel();
    wakeTimer_ = QueueTimer{};
    wakeScheduled_ = false;
    lastTakenMicros_.reset();
    const bool hadEncoder = encoder_.close();
    unwatchShared();
    shared_.reset();
    seenSequence_ = 0;
    capture_.reset();
    converter_.reset();
    // An encoder's pictures, lookahead and thread arenas come to tens of MB, freed in pieces
    // the allocator would otherwise keep: handed back, the host returns to its idle size.
    if (hadEncoder)
        releaseFreeMemorySoon();
}

void ScreenStreamSession::startCapture(const ShareableContent& content) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    rects_->stop();
    tearDownCapture();

    using CapturePlan = StreamTargetResolver::CapturePlan;
    CapturePlan plan;
    try {
        plan = targets_->resolve(content);
    } catch (const StreamTargetError& e) {
        fail("stream.target", e.what());
        return;
    }
    // An application streamed as the union of its windows: the picture's own rectangle is what
    // pointer positions map onto.
    rects_->reset(plan.contentRect, plan.kind == CapturePlan::Kind::application);
    // After a fit the frame asked for is the size: the window manager may not have applied it
    // yet when the content was read.
    const Rect base = fit_->fittedFrame().value_or(plan.contentRect);
    encodedSize_ = encodedSize(base.width, base.height, plan.scale, config_.maxDimension);

    // A window or an application is encoded for this stream alone; a display by the encoder its
    // watchers with the same settings share, until this one's link falls behind.
    const bool display = plan.kind == CapturePlan::Kind::display;
    if (!display && !openEncoder(nullptr))
        return; // failed
    try {
        if (display) {
            sharedDisplay_ = plan.id;
            shared_ = SharedDisplayCapture::open(
                content_, plan.id, CaptureOptions{config_.showsCursor},
                static_cast<int>(encodedSize_.width), static_cast<int>(encodedSize_.height));
            watchShared();
        } else {
            capture_ = targets_->openCapture(*content_, plan, CaptureOptions{config_.showsCursor});
            converter_ = std::make_unique<FrameConverter>(static_cast<int>(encodedSize_.width),
                                                          static_cast<int>(encodedSize_.height));
        }
    } catch (const CaptureError& e) {
        fail("stream.output", e.what());
        return;
    }
    if (display && !openEncoder(shared_.get()))
        return; // failed

    // The first picture proves the capture runs; it is also the stream's first frame (a
    // display's picture as its other watchers have it, when it is fresh).
    std::optional<Taken> first;
    try {
        first = takePicture(true);
    } catch (const CaptureError& e) {
        fail("stream.start", e.what());
        return;
    }
    if (first)
        rects_->pictureTaken(first->source);
    if (auto target = targets_->trackingTarget())
        rects_->start(std::move(*target));
    fit_->scheduleSettleChecks();
    Log::stream.v("stream " + std::to_string(request_.streamID) + " started " +
                  std::to_string(encodedSize_.width) + "x" + std::to_string(encodedSize_.height) +
                  " rect=" + describeRect(rects_->rect()));
    // The client hears of the stream once it is wholly under way (its look at the window and its
    // settle checks set), so whoever acts on the announcement meets a session that is started.
    announceStarted();
    if (first && first->picture) {
        lastTakenMicros_ = static_cast<std::int64_t>(monotonicMicros());
        submit(std::move(*first), true);
    }
    startFrameTimer();
}

bool ScreenStreamSession::openEncoder(const SharedDisplayCapture* display) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    try {
        if (display)
            encoder_.joinShared(display, encodedSize_, config_);
        else
            encoder_.openOwn(encodedSize_, config_);
    } catch (const EncoderError& e) {
        fail("stream.encoder", e.what());
        return false;
    }
    return true;
}

void ScreenStreamSession::submit(Taken taken, bool force) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    encoder_.submit(std::move(taken.picture), taken.ptsMicros, taken.sequence, force);
}

void ScreenStreamSession::startFrameTimer() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    frameTimer_.cancel();
    resting_ = false;
    const auto interval = captureInterval(config_.maxFPS);
    // Watchers of one display at one rate tick together, so one capture serves them all.
    frameTimer_ = queue_.repeating(SharedDisplayCapture::alignedFirstTick(interval), interval,
                                   [weak = weak_from_this()] {
                                       if (auto self = weak.lock())
                                           self->paceCapture();
                                   });
}

void ScreenStreamSession::watchShared() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    unwatchShared();
    if (!shared_)
        return;
    // Runs on the capture's thread while this session lives (the destructor removes it first):
    // one hop to the queue at a time, however many pictures arrive meanwhile.
    wakeID_ = shared_->addWatcher([this, weak = weak_from_this()] {
        if (wakePosted_.exchange(true))
            return;
        queue_.async([weak] {
            if (auto self = weak.lock()) {
                self->wakePosted_ = false;
                self->pictureReady();
            }
        });
    });
}

// On the queue, or in the destructor, where no other thread is left to touch the session.
void ScreenStreamSession::unwatchShared() {
    if (shared_ && wakeID_ != 0)
        shared_->removeWatcher(wakeID_);
    wakeID_ = 0;
}

void ScreenStreamSession::pictureReady() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (stopped_ || wakeID_ == 0)
        return;
    // Pictures come again: ticks too, until one finds nothing new (a picture the link or the
    // encoder holds back is taken on one of them).
    if (resting_)
        startFrameTimer();
    // Such a capture tells only when its screen was still: the ticks take what comes.
    if (shared_->tellsOfItsEnd())
        return;
    // A capture already on its way takes the newest picture as it runs.
    if (wakeScheduled_ || captureDeferred_)
        return;
    paceCapture();
}

// With wake-ups a picture is taken as soon as it is there, but never sooner than a frame interval
// after the one before (the client's maxFPS); until then one wake-up waits.
bool ScreenStreamSession::holdForFrameRate() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (wakeID_ == 0 || forceFrame_ || !lastTakenMicros_ || shared_->tellsOfItsEnd())
        return false;
    const auto interval =
        std::chrono::duration_cast<std::chrono::microseconds>(captureInterval(config_.maxFPS))
            .count();
    const auto since = static_cast<std::int64_t>(monotonicMicros()) - *lastTakenMicros_;
    if (since >= interval)
        return false;
    if (!wakeScheduled_) {
        wakeScheduled_ = true;
        wakeTimer_ =
            queue_.after(std::chrono::microseconds(interval - since), [weak = weak_from_this()] {
                if (auto self = weak.lock()) {
                    self->wakeScheduled_ = false;
                    self->paceCapture();
                }
            });
    }
    return true;
}

// A picture taken while the encoder is busy would only grow older waiting for it (and its
// conversion would take time from the encode): it is taken so that it is ready as the encoder
// frees up. Ticks in between are skipped, so the capture never runs ahead of the encoder.
void ScreenStreamSession::paceCapture() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (captureDeferred_ || !encoder_.isOpen())
        return;
    if (holdForFrameRate())
        return;
    if (!linkAllowsCapture())
        return;
    const auto delay = encoder_.captureDelay();
    if (delay.count() == 0) {
        captureFrame();
        return;
    }
    captureDeferred_ = true;
    deferredCapture_ = queue_.after(delay, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->captureDeferred_ = false;
            self->captureFrame();
        }
    });
}

// A key frame asked for goes even when the link is behind.
bool ScreenStreamSession::linkAllowsCapture() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    const auto interval =
        std::chrono::duration_cast<std::chrono::microseconds>(captureInterval(config_.maxFPS))
            .count();
    StreamEncoder::Paced paced;
    try {
        paced = encoder_.paceToLink(interval);
    } catch (const EncoderError& e) {
        fail("stream.encoder", e.what());
        return false;
    }
    if (paced.leftShared)
        forceFrame_ = true;
    return paced.capture || forceFrame_;
}

std::optional<ScreenStreamSession::Taken> ScreenStreamSession::takePicture(bool force) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (shared_) {
        // A picture taken by another watcher within half a frame interval is this tick's too.
        const auto fresh =
            std::chrono::duration_cast<std::chrono::microseconds>(captureInterval(config_.maxFPS)) /
            2;
        auto picture = shared_->next(seenSequence_, force, fresh);
        if (!picture)
            return std::nullopt;
        seenSequence_ = picture->sequence;
        return Taken{std::move(picture->frame), picture->ptsMicros, picture->source,
                     picture->sequence};
    }
    if (!capture_)
        return std::nullopt;
    auto image = capture_->nextFrame(force);
    if (!image)
        return std::nullopt;
    return Taken{converter_->convert(*image), image->ptsMicros, capture_->sourceRect()};
}

void ScreenStreamSession::captureFrame() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (stopped_ || (!capture_ && !shared_) || !encoder_.isOpen())
        return;
    const bool forced = forceFrame_;
    std::optional<Taken> taken;
    try {
        taken = takePicture(forceFrame_);
    } catch (const CaptureError& e) {
        fail("stream.capture", e.what());
        return;
    }
    forceFrame_ = false;
    if (!taken) {
        // Nothing new, and a capture that tells when a picture arrives or it ends: the timer rests
        // until then (or a key frame is asked for), so a still screen costs no work at the frame
        // rate.
        if (wakeID_ != 0 && !forced && shared_->tellsOfItsEnd() && shared_->stillAtLastLook()) {
            frameTimer_.cancel();
            frameTimer_ = QueueTimer{};
            resting_ = true;
        }
        return;
    }
    lastTakenMicros_ = static_cast<std::int64_t>(monotonicMicros());
    rects_->pictureTaken(taken->source);
    if (taken->picture)
        submit(std::move(*taken), forced);
}

void ScreenStreamSession::announceStarted() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    announced_ = true;
    if (auto sink = sink_.lock())
        sink->send(ControlMessage::StreamStarted{StreamStarted{
            request_.streamID, encodedSize_.width, encodedSize_.height, rects_->rect()}});
}

void ScreenStreamSession::fail(const char* code, const std::string& detail) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    Log::stream.error("stream %u failed: %s", request_.streamID, detail.c_str());
    if (auto sink = sink_.lock())
        sink->send(ControlMessage::Error{
            WireError(code, "stream " + std::to_string(request_.streamID) + ": " + detail)});
    stopLocked();
}

void ScreenStreamSession::stopLocked() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    epoch_->fetch_add(1);
    fit_->cancelRefit();
    if (stopped_)
        return;
    stopped_ = true;
    rects_->stop();
    tearDownCapture();
}

void ScreenStreamSession::restartCapture() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    stopLocked();
    stopped_ = false;
    announced_ = false;
    locateContentAndStart();
}

void ScreenStreamSession::pushFitState(bool fitted) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (auto sink = sink_.lock())
        sink->send(ControlMessage::FitState{request_.streamID, fitted});
}

// ---- the client's fit requests: dropped once stopped ----------------------------------------

void ScreenStreamSession::updateAspect(double pointsWide, double pointsHigh) {
    queue_.async([weak = weak_from_this(), pointsWide, pointsHigh] {
        auto self = weak.lock();
        if (!self || self->stopped_ || !(pointsWide > 0 && pointsHigh > 0))
            return;
        self->fit_->setClientAspect(pointsWide / pointsHigh);
    });
}

void ScreenStreamSession::setAutoFit(bool enabled) {
    queue_.async([weak = weak_from_this(), enabled] {
        auto self = weak.lock();
        if (self && !self->stopped_)
            self->fit_->setAutoFit(enabled);
    });
}

void ScreenStreamSession::setWindowScale(double scale) {
    queue_.async([weak = weak_from_this(), scale] {
        auto self = weak.lock();
        if (self && !self->stopped_)
            self->fit_->setScale(scale);
    });
}

// ---- the content-rectangle tracker ----------------------------------------------------------

void ScreenStreamSession::contentRectChanged(ContentRectTracker::Change change) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (announced_)
        announceStarted();
    if (change == ContentRectTracker::Change::resized)
        fit_->windowResized();
}

// ---- raising for input ----------------------------------------------------------------------

void ScreenStreamSession::raiseForInput() {
    queue_.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (self && !self->stopped_)
            self->targets_->raiseForInput();
    });
}

} // namespace zelto
