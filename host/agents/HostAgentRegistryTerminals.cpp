// Terminal subscriptions of the registry and the fan-out of terminal output to the subscribed
// clients. Runs on the registry's queue.
#include "host/agents/HostAgentRegistry.h"
#include "kit/protocol/ControlMessage.h"
#include "kit/protocol/TerminalPayload.h"

namespace zelto {

namespace {
constexpr std::uint8_t kRedrawRequest = 0x0C; // Control-L
} // namespace

void HostAgentRegistry::subscribe(const std::shared_ptr<StreamOutputSink>& sink, const Uuid& id) {
    PtyAgent* agent = findPty(id);
    if (!agent) {
        if (auto tab = findBridged(id)) {
            // An adopted tab is read only while someone watches it; one client counts once.
            auto& table = subscribers_[id];
            if (!table.contains(sink))
                tab->addSubscriber();
            const Bytes scrollback = tab->scrollback();
            table[sink] = sink;
            if (!scrollback.empty())
                sink->sendFrame(FrameType::terminal, TerminalPayload{id, scrollback}.encoded(),
                                false);
            return;
        }
        sink->send(
            ControlMessage::Error{WireError("agent.unknown", "no live agent " + id.string())});
        return;
    }
    auto& session = *agent->session;
    const Bytes scrollback = session.scrollback();
    const bool alternate = session.isAlternateScreen();
    const bool running = session.status() != AgentStatus::exited;
    subscribers_[id][sink] = sink;
    // A full-screen program redraws itself for everyone; one that has ended cannot, so its
    // scrollback is replayed instead of leaving the new watcher a blank terminal.
    if (alternate && running) {
        session.write(Bytes{kRedrawRequest});
        return;
    }
    if (!scrollback.empty())
        sink->sendFrame(FrameType::terminal, TerminalPayload{id, scrollback}.encoded(), false);
}

void HostAgentRegistry::unsubscribe(const std::shared_ptr<StreamOutputSink>& sink, const Uuid& id) {
    auto it = subscribers_.find(id);
    if (it == subscribers_.end())
        return;
    if (it->second.erase(sink) == 0)
        return;
    if (auto tab = findBridged(id))
        tab->removeSubscriber();
}

void HostAgentRegistry::removeSink(std::weak_ptr<StreamOutputSink> sink) {
    queue_.async([weak = weak_from_this(), sink = std::move(sink)] {
        auto self = weak.lock();
        if (!self)
            return;
        for (auto& [id, table] : self->subscribers_)
            if (table.erase(sink) > 0)
                if (auto tab = self->findBridged(id))
                    tab->removeSubscriber();
    });
}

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
