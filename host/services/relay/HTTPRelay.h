#pragma once
// The authenticating relay from clients' browsers to web services on the host's loopback
// interface (on WireProtocol::kRelayPort). Its listener follows the runtime: started when the host
// owns the session port, stopped when it gives it up; relayed connections already open keep
// running.
//
// Threads: `start` and `stopListening` from any thread (the runtime's start and stop on the main
// thread, or the connection server's queue as the port changes hands); each waits for its work on
// the relay's own queue ("zelto.relay"), where every relayed connection runs.
#include <cstdint>

#include "kit/protocol/WireProtocol.h"

namespace zelto {

class HTTPRelay {
public:
    static constexpr std::uint16_t kPort = WireProtocol::kRelayPort;

    virtual ~HTTPRelay() = default;

    // Opens a new listener in place of any listener already there (which is closed), so at most
    // one listens.
    virtual void start() = 0;
    // Cancels the listener, if any; open relayed connections run on.
    virtual void stopListening() = 0;
};

} // namespace zelto
