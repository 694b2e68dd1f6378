#include "host/media/StandInMedia.h"

#include <algorithm>
#include <string>

#include "host/base/Log.h"
#include "kit/protocol/ControlMessage.h"

namespace zelto {

namespace {

// Compares ownership, not pointer values, so a weak pointer still matches the sink it came from
// after that sink has expired.
bool sameSink(const std::weak_ptr<StreamOutputSink>& a, const std::weak_ptr<StreamOutputSink>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

} // namespace

std::shared_ptr<StreamSession> StandInStreamSession::create(const StartStream& request,
                                                            std::weak_ptr<StreamOutputSink> sink) {
    return std::make_shared<StandInStreamSession>(request, std::move(sink));
}

StandInStreamSession::StandInStreamSession(const StartStream& request,
                                           std::weak_ptr<StreamOutputSink> sink)
    : streamID_(request.streamID), sink_(std::move(sink)),
      queue_("zelto.stream." + std::to_string(request.streamID)) {}

void StandInStreamSession::start() {
    // The weak capture lets a task still queued after destruction do nothing.
    queue_.async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->fail("stream.content", "screen capture is not available on this host");
    });
}

void StandInStreamSession::stop() {
    queue_.async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->stopped_ = true;
    });
}

Rect StandInStreamSession::currentContentRect() {
    // Runs on the queue, so it returns only after the tasks queued before it.
    return queue_.sync([] { return Rect{}; });
}

void StandInStreamSession::fail(const char* code, const std::string& message) {
    // After stop or an earlier failure nothing is logged or sent.
    if (stopped_)
        return;
    Log::stream.error("stream %u failed: %s", streamID_, message.c_str());
    if (auto sink = sink_.lock()) {
        sink->send(ControlMessage::Error{
            WireError(code, "stream " + std::to_string(streamID_) + ": " + message)});
    }
    stopped_ = true;
}

StandInAudioStreamer::StandInAudioStreamer() : queue_("zelto.audio") {}

void StandInAudioStreamer::subscribe(std::weak_ptr<StreamOutputSink> sink) {
    queue_.async([weak = weak_from_this(), sink = std::move(sink)] {
        auto self = weak.lock();
        auto client = sink.lock();
        if (!self || !client)
            return;
        auto& subs = self->subscribers_;
        // Expired sinks are pruned first, so wasRunning counts only live ones and the
        // unavailability line is logged when the first live subscriber arrives.
        std::erase_if(subs, [](const auto& s) { return s.expired(); });
        const bool wasRunning = !subs.empty();
        // A repeated subscribe is not listed twice but is still confirmed.
        if (std::none_of(subs.begin(), subs.end(),
                         [&](const auto& s) { return sameSink(s, sink); }))
            subs.push_back(sink);
        // Logged before the confirmation, so whoever sees the confirmation also finds the line.
        if (!wasRunning)
            Log::audio.error("audio capture unavailable: %s", "no system audio source");
        client->send(ControlMessage::AudioControl{true});
    });
}

void StandInAudioStreamer::unsubscribe(std::weak_ptr<StreamOutputSink> sink, bool ack) {
    queue_.async([weak = weak_from_this(), sink = std::move(sink), ack] {
        auto self = weak.lock();
        if (!self)
            return;
        auto& subs = self->subscribers_;
        const auto before = subs.size();
        std::erase_if(subs, [&](const auto& s) { return sameSink(s, sink); });
        // Nothing was removed for an unlisted sink, so no confirmation is sent.
        if (subs.size() != before && ack) {
            if (auto client = sink.lock())
                client->send(ControlMessage::AudioControl{false});
        }
    });
}

} // namespace zelto
