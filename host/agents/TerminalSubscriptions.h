#pragma once
// Which clients watch which agent's terminal, and the fan-out of terminal output to them. A
// client that subscribes is sent what the terminal replays for it; one that subscribes to an id
// no agent has is told "agent.unknown". Each client counts once per terminal towards the
// terminal's watchers (an adopted tab is read only while watched). Clients are held weakly and
// told apart by object identity; one that has gone is dropped when output next reaches it.
//
// Threads: the registry's queue ("zelto.agents") makes every call, and runs the terminal lookup;
// nothing here waits except through the terminals' own calls.
#include <functional>
#include <map>
#include <memory>

#include "host/agents/AgentTerminal.h"
#include "host/base/StreamOutputSink.h"
#include "kit/base/Bytes.h"
#include "kit/base/Uuid.h"

namespace zelto {

class TerminalSubscriptions {
public:
    // The live agent terminal of that id, or null.
    using Lookup = std::function<AgentTerminal*(const Uuid& id)>;

    explicit TerminalSubscriptions(Lookup lookup) : lookup_(std::move(lookup)) {}

    void subscribe(const std::shared_ptr<StreamOutputSink>& sink, const Uuid& id);
    void unsubscribe(const std::shared_ptr<StreamOutputSink>& sink, const Uuid& id);
    // Drops the client from every terminal.
    void removeSink(const std::weak_ptr<StreamOutputSink>& sink);
    // Sends the output to every client watching that terminal.
    void forward(const Uuid& id, const Bytes& data);
    // Drops every subscription of an agent that is gone.
    void forget(const Uuid& id) { subscribers_.erase(id); }

private:
    using SinkKey = std::weak_ptr<StreamOutputSink>;
    using SinkTable = std::map<SinkKey, SinkKey, std::owner_less<SinkKey>>;

    const Lookup lookup_;
    std::map<Uuid, SinkTable> subscribers_;
};

} // namespace zelto
