#pragma once
// Recording fakes of the screen, audio, clipboard and input services. Every fake is thread-safe:
// the connection calls them from its own queue while the test thread inspects them.
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/media/AudioStreamer.h"
#include "host/media/ClipboardSync.h"
#include "host/media/InputInjector.h"
#include "host/media/StreamSession.h"
#include "kit/protocol/ControlMessage.h"
#include "tests/support/CallRecorder.h"

namespace zelto::test {

inline std::string formatNumber(double v) {
    char text[64];
    // %.6g keeps six significant digits and drops trailing zeros: 1.5 gives "1.5", a float 0.1
    // widened to double gives "0.1", and 1234567 gives "1.23457e+06".
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

// One stream session; records "stream<id>.<call>" into the shared recorder of its factory.
class FakeStreamSession final : public StreamSession {
public:
    FakeStreamSession(StartStream request, std::weak_ptr<StreamOutputSink> sink, Rect contentRect,
                      std::shared_ptr<CallRecorder> calls)
        : request_(std::move(request)), sink_(std::move(sink)), rect_(contentRect), calls_(calls) {}

    // The id comes from the request the session was made for and never changes.
    std::uint32_t streamID() const override { return request_.streamID; }
    const StartStream& request() const { return request_; }
    // Returns null once the sink's owner has released it, because the session holds the sink only
    // weakly.
    std::shared_ptr<StreamOutputSink> sink() const { return sink_.lock(); }

    void start() override { record("start"); }
    void stop() override { record("stop"); }
    void stopAndWait() override { record("stopAndWait"); }
    void update(const StreamConfig& c) override {
        // Only maxDimension is written out, so changing any other config field produces the same
        // line.
        record("update(" + std::to_string(c.maxDimension) + ")");
    }
    void requestKeyframe() override { record("requestKeyframe"); }
    void updateAspect(double w, double h) override {
        record("updateAspect(" + formatNumber(w) + "," + formatNumber(h) + ")");
    }
    void setAutoFit(bool on) override {
        record(std::string("setAutoFit(") + (on ? "1" : "0") + ")");
    }
    void setWindowScale(double s) override { record("setWindowScale(" + formatNumber(s) + ")"); }
    void raiseForInput() override { record("raiseForInput"); }
    // Starts as the factory's default rect at the moment the session was made and changes only
    // through setContentRect().
    Rect currentContentRect() override {
        std::lock_guard lock(mutex_);
        return rect_;
    }
    void setContentRect(Rect r) {
        std::lock_guard lock(mutex_);
        rect_ = r;
    }

private:
    void record(const std::string& call) {
        // Prefixing the stream id keeps the calls of different sessions apart in the shared
        // recorder, for example "stream3.requestKeyframe".
        calls_->record("stream" + std::to_string(request_.streamID) + "." + call);
    }

    const StartStream request_;
    const std::weak_ptr<StreamOutputSink> sink_;
    std::mutex mutex_;
    Rect rect_;
    const std::shared_ptr<CallRecorder> calls_;
};

// Makes FakeStreamSessions and keeps every one it made. Records "make(<id>)" per session, and the
// sessions' own calls, in one recorder so their order can be checked. Owned by shared_ptr: the
// factory function it hands out keeps it alive.
class FakeStreamSessionFactory : public std::enable_shared_from_this<FakeStreamSessionFactory> {
public:
    explicit FakeStreamSessionFactory(Rect contentRect = {}) : rect_(contentRect) {}

    StreamSessionFactory factory() {
        // The lambda holds a shared_ptr to the factory, so the factory lives as long as any copy
        // of the function. Calling factory() on a factory not owned by a shared_ptr throws
        // std::bad_weak_ptr.
        return [self = shared_from_this()](const StartStream& request,
                                           std::weak_ptr<StreamOutputSink> sink) {
            // Each session gets the default rect current at creation, so setDefaultContentRect()
            // affects only sessions made afterwards.
            auto made = std::make_shared<FakeStreamSession>(request, std::move(sink),
                                                            self->defaultRect(), self->recorder_);
            {
                std::lock_guard lock(self->mutex_);
                self->sessions_.push_back(made);
            }
            // Recorded after the session is added to sessions_, so once a test sees "make(<id>)",
            // latest(<id>) already finds it.
            self->calls().record("make(" + std::to_string(request.streamID) + ")");
            return made;
        };
    }

    CallRecorder& calls() { return *recorder_; }

    void setDefaultContentRect(Rect r) {
        std::lock_guard lock(mutex_);
        rect_ = r;
    }
    std::vector<std::shared_ptr<FakeStreamSession>> sessions() const {
        std::lock_guard lock(mutex_);
        return sessions_;
    }
    // The session made last for that stream id.
    std::shared_ptr<FakeStreamSession> latest(std::uint32_t id) const {
        std::lock_guard lock(mutex_);
        // Searches newest first, so for a stream id made twice it returns the second session; it
        // returns null if that id was never made.
        for (auto it = sessions_.rbegin(); it != sessions_.rend(); ++it)
            if ((*it)->streamID() == id)
                return *it;
        return nullptr;
    }

private:
    Rect defaultRect() const {
        std::lock_guard lock(mutex_);
        return rect_;
    }

    mutable std::mutex mutex_;
    Rect rect_;
    std::vector<std::shared_ptr<FakeStreamSession>> sessions_;
    const std::shared_ptr<CallRecorder> recorder_ = std::make_shared<CallRecorder>();
};

// Records "subscribe" and "unsubscribe(ack=<0|1>)"; answers nothing (the real streamer confirms).
class FakeAudioStreamer final : public AudioStreamer {
public:
    void subscribe(std::weak_ptr<StreamOutputSink> sink) override {
        // The sink is stored before the call is recorded, so lastSink() is already set when a test
        // sees the call.
        remember(sink);
        calls.record("subscribe");
    }
    void unsubscribe(std::weak_ptr<StreamOutputSink> sink, bool ack) override {
        remember(sink);
        calls.record(std::string("unsubscribe(ack=") + (ack ? "1" : "0") + ")");
    }
    std::shared_ptr<StreamOutputSink> lastSink() const {
        std::lock_guard lock(mutex_);
        return last_.lock();
    }

    CallRecorder calls;

private:
    void remember(const std::weak_ptr<StreamOutputSink>& sink) {
        std::lock_guard lock(mutex_);
        last_ = sink;
    }
    mutable std::mutex mutex_;
    std::weak_ptr<StreamOutputSink> last_;
};

// A clipboard whose content the test sets; records "apply(text:<t>)" / "apply(image:<n>)" and
// "currentPayload".
class FakeClipboardSync final : public ClipboardSync {
public:
    void start() override { calls.record("start"); }
    void stop() override { calls.record("stop"); }
    void apply(const ClipboardPayload& payload) override {
        // A payload of any other kind records nothing.
        if (const auto* t = std::get_if<ClipboardContent::Text>(&payload.content.value))
            calls.record("apply(text:" + t->text + ")");
        else if (const auto* i = std::get_if<ClipboardContent::Image>(&payload.content.value))
            calls.record("apply(image:" + std::to_string(i->png.size()) + ")");
    }
    std::optional<ClipboardPayload> currentPayload() override {
        // Recorded on every read, even when no payload is set.
        calls.record("currentPayload");
        std::lock_guard lock(mutex_);
        return payload_;
    }
    void setPayload(std::optional<ClipboardPayload> p) {
        std::lock_guard lock(mutex_);
        payload_ = std::move(p);
    }

    CallRecorder calls;

private:
    std::mutex mutex_;
    std::optional<ClipboardPayload> payload_;
};

// Records every posted event as text; `trusted` decides whether input may be posted at all.
class FakeInputInjector final : public InputInjector {
public:
    explicit FakeInputInjector(bool trusted = true) : trusted_(trusted) {}

    bool isTrusted() override {
        std::lock_guard lock(mutex_);
        return trusted_;
    }
    void setTrusted(bool t) {
        std::lock_guard lock(mutex_);
        trusted_ = t;
    }
    // What clients are told while untrusted; empty: the injector's default.
    std::string refusal;
    std::string untrustedMessage() override {
        // An empty refusal falls back to the base class's message.
        return refusal.empty() ? InputInjector::untrustedMessage() : refusal;
    }

    void insertText(const std::string& text) override { calls.record("insertText(" + text + ")"); }
    void pointer(PointerPhase phase, PointerButton button, Point at, std::uint8_t clickCount,
                 float pressure, WireModifiers modifiers) override {
        remember(at); // before the call is visible to a waiting test
        static const char* phases[] = {"down", "moved", "up", "hover"};
        static const char* buttons[] = {"left", "right", "middle"};
        // The phase and button values index these name tables directly, so the tables' order must
        // match the enums' values.
        calls.record(std::string("pointer(") + phases[static_cast<int>(phase)] + "," +
                     buttons[static_cast<int>(button)] + "," + formatNumber(at.x) + "," +
                     formatNumber(at.y) + ",clicks=" + std::to_string(clickCount) + ",pressure=" +
                     formatNumber(pressure) + ",mods=" + std::to_string(modifiers.rawValue) + ")");
        remember(at);
    }
    void scroll(Point at, float dx, float dy, bool precise, std::uint8_t momentum,
                WireModifiers modifiers) override {
        calls.record("scroll(" + formatNumber(at.x) + "," + formatNumber(at.y) + "," +
                     formatNumber(dx) + "," + formatNumber(dy) +
                     ",precise=" + (precise ? "1" : "0") + ",momentum=" + std::to_string(momentum) +
                     ",mods=" + std::to_string(modifiers.rawValue) + ")");
    }
    void magnify(Point at, float magnification, std::uint8_t phase) override {
        remember(at);
        calls.record("magnify(" + formatNumber(at.x) + "," + formatNumber(at.y) + "," +
                     formatNumber(magnification) + ",phase=" + std::to_string(phase) + ")");
    }
    void key(std::uint16_t keyCode, bool down, WireModifiers modifiers) override {
        // Key codes are written raw, so key 56 pressed with modifier raw value 0 gives
        // "key(56,down,mods=0)".
        calls.record("key(" + std::to_string(keyCode) + "," + (down ? "down" : "up") +
                     ",mods=" + std::to_string(modifiers.rawValue) + ")");
    }
    // "release(buttons=<raw values>,keys=<codes>)", each list comma-free: "0 2", "56".
    void release(const std::vector<PointerButton>& buttons,
                 const std::vector<std::uint16_t>& keys) override {
        std::string b, k;
        // Values are joined with spaces so that commas separate only the two lists; two empty
        // inputs give "release(buttons=,keys=)".
        for (auto one : buttons)
            b += (b.empty() ? "" : " ") + std::to_string(static_cast<int>(one));
        for (auto one : keys)
            k += (k.empty() ? "" : " ") + std::to_string(one);
        calls.record("release(buttons=" + b + ",keys=" + k + ")");
    }

    // The exact point of the last pointer, scroll or pinch.
    std::optional<Point> lastPoint() const {
        std::lock_guard lock(mutex_);
        return last_;
    }

    CallRecorder calls;

private:
    // Guarded by the mutex because the injector's queue writes the point while the test thread
    // calls lastPoint().
    void remember(Point p) {
        std::lock_guard lock(mutex_);
        last_ = p;
    }
    mutable std::mutex mutex_;
    bool trusted_;
    std::optional<Point> last_;
};

} // namespace zelto::test
