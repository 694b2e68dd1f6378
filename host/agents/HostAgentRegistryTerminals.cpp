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
    // Adopted terminal tabs would be looked up here too; none exist yet.
    PtyAgent* agent = findPty(id);
    if (!agent) {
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
    it->second.erase(sink);
    // An adopted terminal tab would be told it lost a watcher here.
}

void HostAgentRegistry::removeSink(std::weak_ptr<StreamOutputSink> sink) {
    queue_.async([weak = weak_from_this(), sink = std::move(sink)] {
        auto self = weak.lock();
        if (!self)
            return;
        for (auto& [id, table] : self->subscribers_)
            table.erase(sink);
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
