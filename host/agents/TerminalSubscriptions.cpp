#include "host/agents/TerminalSubscriptions.h"

#include <algorithm>

#include "kit/protocol/ControlMessage.h"
#include "kit/protocol/TerminalPayload.h"

namespace zelto {

std::int64_t TerminalSubscriptions::windowOf(StreamOutputSink& sink) {
    return std::clamp<std::int64_t>(sink.bulkWindow(), 1, kMaxWindow);
}

void TerminalSubscriptions::subscribe(const std::shared_ptr<StreamOutputSink>& sink,
                                      const Uuid& id) {
    AgentTerminal* terminal = lookup_(id);
    if (!terminal) {
        sink->send(
            ControlMessage::Error{WireError("agent.unknown", "no live agent " + id.string())});
        return;
    }
    auto& watched = terminals_[id];
    // The first watcher holds back a terminal that read ahead while nobody watched.
    const bool first = std::none_of(watched.watchers.begin(), watched.watchers.end(),
                                    [](const auto& entry) { return !entry.second.sink.expired(); });
    const SinkKey key = sink;
    auto [entry, added] = watched.watchers.try_emplace(key);
    if (added)
        terminal->addSubscriber();
    auto replay = terminal->replayForSubscriber();
    auto& watcher = entry->second;
    watcher.sink = key;
    // Output handed on before the replay was taken is in it, even what is still on its way here.
    watcher.sent = replay.end;
    if (!replay.bytes.empty())
        sink->sendFrame(FrameType::terminal, TerminalPayload{id, std::move(replay.bytes)}.encoded(),
                        false);
    pump(id, watched, watcher, *sink);
    settle(id, watched, first);
}

void TerminalSubscriptions::unsubscribe(const std::shared_ptr<StreamOutputSink>& sink,
                                        const Uuid& id) {
    auto it = terminals_.find(id);
    if (it == terminals_.end())
        return;
    if (it->second.watchers.erase(sink) == 0)
        return;
    if (auto* terminal = lookup_(id))
        terminal->removeSubscriber();
    settle(id, it->second);
}

void TerminalSubscriptions::removeSink(const std::weak_ptr<StreamOutputSink>& sink) {
    for (auto& [id, watched] : terminals_)
        if (watched.watchers.erase(sink) > 0) {
            if (auto* terminal = lookup_(id))
                terminal->removeSubscriber();
            settle(id, watched);
        }
}

void TerminalSubscriptions::forward(const Uuid& id, const Bytes& data) {
    auto& watched = terminals_[id];
    const auto at = watched.produced;
    watched.produced += data.size();
    if (!watched.watchers.empty()) {
        // Encoded once, however many watchers it reaches.
        watched.kept.push_back(Chunk{at, data.size(), TerminalPayload{id, data}.encoded()});
        watched.keptBytes += data.size();
        for (auto& [key, watcher] : watched.watchers)
            if (auto sink = watcher.sink.lock())
                pump(id, watched, watcher, *sink);
    }
    settle(id, watched);
}

void TerminalSubscriptions::pump(const Uuid& id, Watched& watched, Watcher& watcher,
                                 StreamOutputSink& sink) {
    const auto window = windowOf(sink);
    // Its link is heard from again once it has drained this far.
    std::int64_t wakeAt = window / 2;
    while (watcher.sent < watched.produced) {
        auto chunk = std::find_if(watched.kept.begin(), watched.kept.end(),
                                  [&](const Chunk& c) { return c.at + c.size > watcher.sent; });
        // A chunk goes while it fits in the window, or alone into an empty one.
        const auto unsent = sink.unsentBytes();
        const auto size = chunk == watched.kept.end()
                              ? 0
                              : static_cast<std::int64_t>(chunk->at + chunk->size - watcher.sent);
        if (unsent > 0 && unsent + size > window) {
            wakeAt = std::min(wakeAt, std::max<std::int64_t>(window - size, 0));
            break;
        }
        if (chunk == watched.kept.end() || chunk->at > watcher.sent) {
            // Further behind than the output kept for it: what a client subscribing now gets.
            AgentTerminal* terminal = lookup_(id);
            auto replay = terminal ? terminal->replayForSubscriber() : AgentTerminal::Replay{};
            if (!replay.bytes.empty())
                sink.sendFrame(FrameType::terminal,
                               TerminalPayload{id, std::move(replay.bytes)}.encoded(), false);
            watcher.sent = std::max(replay.end, watched.produced);
            break;
        }
        if (chunk->at == watcher.sent) {
            sink.sendFrame(FrameType::terminal, chunk->payload, false);
        } else {
            // Its replay ended inside this chunk: the rest of it.
            const auto skip = static_cast<std::ptrdiff_t>(TerminalPayload::kHeaderSize +
                                                          (watcher.sent - chunk->at));
            Bytes rest(chunk->payload.begin(),
                       chunk->payload.begin() +
                           static_cast<std::ptrdiff_t>(TerminalPayload::kHeaderSize));
            rest.insert(rest.end(), chunk->payload.begin() + skip, chunk->payload.end());
            sink.sendFrame(FrameType::terminal, std::move(rest), false);
        }
        watcher.sent = chunk->at + chunk->size;
    }
    if (watcher.armed || sink.unsentBytes() <= wakeAt)
        return;
    watcher.armed = true;
    watcher.serial = watched.nextSerial++;
    sink.whenUnsentAtMost(
        wakeAt, later_([id, key = watcher.sink, serial = watcher.serial](
                           TerminalSubscriptions& self) { self.drained(id, key, serial); }));
}

void TerminalSubscriptions::drained(const Uuid& id, const SinkKey& key, std::uint64_t serial) {
    auto it = terminals_.find(id);
    if (it == terminals_.end())
        return;
    auto& watched = it->second;
    auto entry = watched.watchers.find(key);
    if (entry == watched.watchers.end() || !entry->second.armed || entry->second.serial != serial)
        return;
    entry->second.armed = false;
    if (auto sink = entry->second.sink.lock())
        pump(id, watched, entry->second, *sink);
    settle(id, watched);
}

void TerminalSubscriptions::settle(const Uuid& id, Watched& watched, bool force) {
    std::erase_if(watched.watchers, [](const auto& entry) { return entry.second.sink.expired(); });

    // Output every watcher has is let go; so is output the fastest has, beyond what a slower
    // one may catch up on. Output no watcher has yet stays: the terminal was allowed it.
    if (watched.watchers.empty()) {
        watched.kept.clear();
        watched.keptBytes = 0;
    } else {
        std::uint64_t slowest = watched.produced, fastest = 0;
        for (const auto& [key, watcher] : watched.watchers) {
            slowest = std::min(slowest, watcher.sent);
            fastest = std::max(fastest, watcher.sent);
        }
        while (!watched.kept.empty()) {
            const auto& front = watched.kept.front();
            const auto end = front.at + front.size;
            if (end > slowest && (watched.keptBytes <= kCatchUpLimit || end > fastest))
                break;
            watched.keptBytes -= front.size;
            watched.kept.pop_front();
        }
    }

    // How far the terminal may read: as far as the watcher with the most room can take, counted
    // from what it has been sent; nothing new while every watcher is behind or nearly full.
    std::uint64_t mark;
    if (watched.watchers.empty()) {
        mark = watched.produced + kUnwatchedAhead;
    } else {
        std::int64_t room = -1;
        bool worthIt = false;
        for (const auto& [key, watcher] : watched.watchers) {
            auto sink = watcher.sink.lock();
            if (!sink || watcher.sent < watched.produced)
                continue;
            const auto window = windowOf(*sink);
            const auto free = window - sink->unsentBytes();
            room = std::max(room, free);
            worthIt = worthIt || free * 2 >= window;
        }
        if (!worthIt && !force)
            return;
        mark = watched.produced + static_cast<std::uint64_t>(std::max<std::int64_t>(room, 0));
    }
    if (mark <= watched.allowed && !force)
        return;
    watched.allowed = mark;
    if (auto* terminal = lookup_(id))
        terminal->allowOutputUntil(mark);
}

} // namespace zelto
