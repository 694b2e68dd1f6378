#pragma once
// Stand-ins for the screen, audio, clipboard and input services on a host where their desktop
// facilities are not available (no display, no sound server, no synthetic input). Each answers the
// way the real service does when its facility is missing: a stream start fails with
// "stream.content", audio subscriptions are confirmed but carry no audio, the clipboard is empty,
// and input is refused as untrusted. None of them invents data.
//
// Threads: as the real services: every call from any thread. The stream session and the audio
// streamer answer on a queue of their own (their fields are that queue's only); the clipboard and
// the injector hold nothing that changes.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/base/SerialQueue.h"
#include "host/media/AudioStreamer.h"
#include "host/media/ClipboardSync.h"
#include "host/media/InputInjector.h"
#include "host/media/StreamSession.h"

namespace zelto {

// A stream session that cannot capture: start() reports "stream.content" to its client and the
// session stays stopped; its content rectangle is always empty.
class StandInStreamSession final : public StreamSession,
                                   public std::enable_shared_from_this<StandInStreamSession> {
public:
    static std::shared_ptr<StreamSession> create(const StartStream& request,
                                                 std::weak_ptr<StreamOutputSink> sink);

    StandInStreamSession(const StartStream& request, std::weak_ptr<StreamOutputSink> sink);

    std::uint32_t streamID() const override { return streamID_; }
    void start() override;
    void stop() override;
    void update(const StreamConfig&) override {}
    void requestKeyframe() override {}
    void updateAspect(double, double) override {}
    void setAutoFit(bool) override {}
    void setWindowScale(double) override {}
    void raiseForInput() override {}
    Rect currentContentRect() override;

private:
    // Logs, tells the client, and stops without a further notice. On the session's queue.
    void fail(const char* code, const std::string& message);

    const std::uint32_t streamID_;
    std::weak_ptr<StreamOutputSink> sink_;
    SerialQueue queue_;
    bool stopped_ = false; // queue only
};

// Confirms subscriptions as the real streamer does, but has no capture to start: each time the
// capture would start it logs "audio capture unavailable: %s".
class StandInAudioStreamer final : public AudioStreamer,
                                   public std::enable_shared_from_this<StandInAudioStreamer> {
public:
    StandInAudioStreamer();

    void subscribe(std::weak_ptr<StreamOutputSink> sink) override;
    void unsubscribe(std::weak_ptr<StreamOutputSink> sink, bool ack) override;

private:
    SerialQueue queue_;
    std::vector<std::weak_ptr<StreamOutputSink>> subscribers_; // queue only
};

// A clipboard that is always empty and ignores what it is given.
class StandInClipboardSync final : public ClipboardSync {
public:
    void start() override {}
    void stop() override {}
    void apply(const ClipboardPayload&) override {}
    std::optional<ClipboardPayload> currentPayload() override { return std::nullopt; }
};

// An injector that may not post input: isTrusted() is false and every event is dropped.
// `message` says why, to clients that send input anyway.
class StandInInputInjector final : public InputInjector {
public:
    StandInInputInjector() = default;
    explicit StandInInputInjector(std::string message) : message_(std::move(message)) {}
    bool isTrusted() override { return false; }
    std::string untrustedMessage() override {
        return message_.empty() ? InputInjector::untrustedMessage() : message_;
    }
    void insertText(const std::string&) override {}
    void pointer(PointerPhase, PointerButton, Point, std::uint8_t, float, WireModifiers) override {}
    void scroll(Point, float, float, bool, std::uint8_t, WireModifiers) override {}
    void magnify(Point, float, std::uint8_t) override {}
    void key(std::uint16_t, bool, WireModifiers) override {}

private:
    std::string message_;
};

} // namespace zelto
