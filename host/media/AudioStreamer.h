#pragma once
// The shared system-audio capture and its subscribers. Nothing starts it at start-up: a client
// subscribes through its connection, capture starts with the first subscriber and stops with the
// last. Subscribers are held weakly and told apart by object identity.
//
// Threads: both calls may be made from any thread (a connection's queue) and return at once; the
// work runs on the streamer's queue ("zelto.audio"), the recording's packets go out from the
// recording's own thread ("zelto.pulse").
#include <functional>
#include <memory>

#include "host/base/StreamOutputSink.h"

namespace zelto {

class AudioStreamer {
public:
    // How the host makes its streamer: from nothing.
    using Factory = std::function<std::shared_ptr<AudioStreamer>()>;

    virtual ~AudioStreamer() = default;

    // Adds the client, answers it with `audioControl` enabled true (not droppable) and starts the
    // capture when it is not running; `audioConfig` and droppable audio frames follow.
    virtual void subscribe(std::weak_ptr<StreamOutputSink> sink) = 0;
    // Removes the client; when it was subscribed and `ack` is true answers `audioControl` enabled
    // false. Stops the capture when no subscriber is left. Connections pass ack false at teardown.
    virtual void unsubscribe(std::weak_ptr<StreamOutputSink> sink, bool ack) = 0;
};

} // namespace zelto
