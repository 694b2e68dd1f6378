#pragma once
// The streams one client runs: at most kMaxStreams at once, each under the id the client gave it,
// started, changed and stopped as the client asks, and all stopped when the client goes. A start
// under an id already in use restarts that stream and is never refused.
//
// Threads: made, called and destroyed on its connection's queue, by the dispatcher that owns it.
// `stopAll` waits for each stream to have stopped (its fitted windows put back).
#include <cstdint>
#include <map>
#include <memory>

#include "host/runtime/ClientLink.h"
#include "kit/models/Streams.h"

namespace zelto {

class HostServices;
class StreamSession;

class ClientStreams {
public:
    // The most streams one client may run at once.
    static constexpr std::size_t kMaxStreams = 8;

    ClientStreams(ClientLink& link, std::shared_ptr<HostServices> services);
    ~ClientStreams();

    ClientStreams(const ClientStreams&) = delete;
    ClientStreams& operator=(const ClientStreams&) = delete;

    // Starts (or restarts) the stream; past the limit the client hears `stream.limit` instead.
    void start(const StartStream& request);
    // Stops the stream; an unknown id does nothing.
    void stop(std::uint32_t streamID);
    // The running stream with that id, or null.
    StreamSession* find(std::uint32_t streamID);
    // The client is going: every stream stops, and is waited for.
    void stopAll();

private:
    ClientLink& link_;
    const std::shared_ptr<HostServices> services_;
    std::map<std::uint32_t, std::shared_ptr<StreamSession>> streams_;
};

} // namespace zelto
