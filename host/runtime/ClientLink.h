#pragma once
// What an authenticated client's dispatcher may ask of the connection it serves, and nothing more:
// send a control message, the client as a stream sink for the services, a delayed job on the
// connection's queue, the end of the connection, a note that the client probed, and the UDP port
// its video may take. The client's session (ClientSession) implements it; the dispatcher sees none
// of its insides.
//
// Threads: every call is made on the connection's queue (where the dispatcher lives). `sink()`
// may be handed to any thread: it is the connection's own StreamOutputSink, held weakly.
#include <cstdint>
#include <functional>
#include <memory>

#include "host/base/SerialQueue.h"
#include "host/base/StreamOutputSink.h"

namespace zelto {

struct ControlMessage;

class ClientLink {
public:
    virtual ~ClientLink() = default;

    // Queues `message` for TCP at once (ahead of anything sent later from this queue).
    virtual void send(const ControlMessage& message) = 0;
    // The client as services hold it: they send through it and stop once it is gone.
    virtual std::weak_ptr<StreamOutputSink> sink() = 0;
    // Runs `work` on the connection's queue after `delay`, unless the connection has ended by
    // then; the dispatcher is still alive whenever `work` runs.
    virtual void after(SerialQueue::Duration delay, std::function<void()> work) = 0;
    // Ends the connection now (the client said goodbye).
    virtual void end() = 0;
    // The client showed it is alive (the menu shows when it was last heard from).
    virtual void noteProbe() = 0;
    // Sends video over UDP to the client's address at `port` from now on, or over TCP again (0).
    virtual void setVideoUDPPort(std::uint16_t port) = 0;
};

} // namespace zelto
