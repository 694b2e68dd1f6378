// Terminal subscriptions of the registry and the fan-out of terminal output to the subscribed
// clients. Runs on the registry's queue.
#include "host/agents/HostAgentRegistry.h"
#include "kit/protocol/ControlMessage.h"
#include "kit/protocol/TerminalPayload.h"

namespace zelto {

// When find yields no agent, an agent.unknown error goes to this sink alone. A second subscribe
// from the same sink does not raise the terminal's subscriber count again, but it does get a fresh
// replay.
void HostAgentRegistry::subscribe(const std::shared_ptr<StreamOutputSink>& sink, const Uuid& id) {
    Agent* agent = find(id);
    if (!agent) {
        sink->send(
            ControlMessage::Error{WireError("agent.unknown", "no live agent " + id.string())});
        return;
    }
    // One client counts once.
    auto& table = subscribers_[id];
    if (!table.contains(sink))
        agent->terminal->addSubscriber();
    const Bytes replay = agent->terminal->replayForSubscriber();
    table[sink] = sink;
    if (!replay.empty())
        sink->sendFrame(FrameType::terminal, TerminalPayload{id, replay}.encoded(), false);
}

// Only a sink that was actually in the table lowers the terminal's count, so a repeated
// unsubscribe is harmless.
void HostAgentRegistry::unsubscribe(const std::shared_ptr<StreamOutputSink>& sink, const Uuid& id) {
    auto it = subscribers_.find(id);
    if (it == subscribers_.end())
        return;
    if (it->second.erase(sink) == 0)
        return;
    if (auto* agent = find(id))
        agent->terminal->removeSubscriber();
}

// Runs later on the queue and walks every agent's table. A departed client is removed from each
// terminal it watched, and each of those terminals has its count lowered once.
void HostAgentRegistry::removeSink(std::weak_ptr<StreamOutputSink> sink) {
    queue_.async([weak = weak_from_this(), sink = std::move(sink)] {
        auto self = weak.lock();
        if (!self)
            return;
        for (auto& [id, table] : self->subscribers_)
            if (table.erase(sink) > 0)
                if (auto* agent = self->find(id))
                    agent->terminal->removeSubscriber();
    });
}

// The payload is encoded once and shared by all sinks. Sinks whose client is gone are erased
// during the walk, so the loop advances with the iterator that erase returns.
void HostAgentRegistry::forwardTerminal(const Uuid& id, const Bytes& data) {
    auto it = subscribers_.find(id);
    if (it == subscribers_.end() || it->second.empty())
        return;
    const Bytes payload = TerminalPayload{id, data}.encoded();
    auto& table = it->second;
    for (auto entry = table.begin(); entry != table.end();) {
        if (auto sink = entry->second.lock()) {
            sink->sendFrame(FrameType::terminal, payload, false);
            ++entry;
        } else {
            entry = table.erase(entry);
        }
    }
}

} // namespace zelto
