#include "host/agents/TerminalSubscriptions.h"

#include "kit/protocol/ControlMessage.h"
#include "kit/protocol/TerminalPayload.h"

namespace zelto {

void TerminalSubscriptions::subscribe(const std::shared_ptr<StreamOutputSink>& sink,
                                      const Uuid& id) {
    AgentTerminal* terminal = lookup_(id);
    if (!terminal) {
        sink->send(
            ControlMessage::Error{WireError("agent.unknown", "no live agent " + id.string())});
        return;
    }
    auto& table = subscribers_[id];
    if (!table.contains(sink))
        terminal->addSubscriber();
    const Bytes replay = terminal->replayForSubscriber();
    table[sink] = sink;
    if (!replay.empty())
        sink->sendFrame(FrameType::terminal, TerminalPayload{id, replay}.encoded(), false);
}

void TerminalSubscriptions::unsubscribe(const std::shared_ptr<StreamOutputSink>& sink,
                                        const Uuid& id) {
    auto it = subscribers_.find(id);
    if (it == subscribers_.end())
        return;
    if (it->second.erase(sink) == 0)
        return;
    if (auto* terminal = lookup_(id))
        terminal->removeSubscriber();
}

void TerminalSubscriptions::removeSink(const std::weak_ptr<StreamOutputSink>& sink) {
    for (auto& [id, table] : subscribers_)
        if (table.erase(sink) > 0)
            if (auto* terminal = lookup_(id))
                terminal->removeSubscriber();
}

void TerminalSubscriptions::forward(const Uuid& id, const Bytes& data) {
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
