#include "host/agents/TerminalSubscriptions.h"

#include <algorithm>
#include <utility>

#include "kit/protocol/ControlMessage.h"
#include "kit/protocol/TerminalPayload.h"

namespace zelto {

namespace {

constexpr auto kHeader = static_cast<std::int64_t>(TerminalPayload::kHeaderSize);
// While a draining watcher waits, the timer looks at least this often (a channel may learn of a
// drain only when asked) and no more often than the shorter.
constexpr std::int64_t kLookMicros = 500'000;
constexpr std::int64_t kMinLookMicros = 100'000;

// The least a frame carries of `left` bytes in a channel of that window: a channel with less
// room waits rather than send a sliver.
std::int64_t leastFrame(std::uint64_t left, std::int64_t window) {
    return std::min({static_cast<std::int64_t>(left), TerminalSubscriptions::kMinFrameBytes,
                     std::max<std::int64_t>(window / 2 - kHeader, 1)});
}

// The room awaited for a frame of at least that many bytes: half the window, or more when the
// frame needs it.
std::int64_t roomWanted(std::int64_t least, std::int64_t window) {
    return std::min(window, std::max(window / 2, least + kHeader));
}

} // namespace

std::int64_t TerminalSubscriptions::monotonicNow() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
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
    // The first watcher to hold the terminal holds back one that read ahead meanwhile.
    const auto now = now_();
    const bool first =
        std::none_of(watched.watchers.begin(), watched.watchers.end(), [&](auto& entry) {
            const auto other = entry.second.sink.lock();
            return other && !stalled(entry.second, now);
        });
    const SinkKey key = sink;
    auto [entry, added] = watched.watchers.try_emplace(key);
    auto& watcher = entry->second;
    if (added) {
        terminal->addSubscriber();
        watcher.sink = key;
        watcher.channel = sink->openChannel(SinkChannel::Kind::watched);
    }
    auto replay = terminal->replayForSubscriber();
    watcher.replay = std::move(replay.bytes);
    watcher.replayAt = 0;
    // Output handed on before the replay was taken is in it, even what is still on its way here.
    watcher.sent = replay.end;
    pump(id, watched, watcher);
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
                pump(id, watched, watcher);
    }
    settle(id, watched);
}

void TerminalSubscriptions::whenFlushed(const Uuid& id, std::function<void()> done) {
    auto it = terminals_.find(id);
    if (it == terminals_.end()) {
        done();
        return;
    }
    auto& watched = it->second;
    settle(id, watched);
    if (flushed(id, watched, now_())) {
        done();
        return;
    }
    watched.flushWaiters.push_back(std::move(done));
    // Awaiting a channel's emptying is what arms the timer that notices a watcher stalling.
    settle(id, watched);
}

void TerminalSubscriptions::forget(const Uuid& id) {
    auto it = terminals_.find(id);
    if (it == terminals_.end())
        return;
    auto waiters = std::move(it->second.flushWaiters);
    terminals_.erase(it);
    runLater(std::move(waiters));
}

void TerminalSubscriptions::runLater(std::vector<std::function<void()>> waiters) {
    for (auto& done : waiters)
        later_([done = std::move(done)](TerminalSubscriptions&) { done(); })();
}

void TerminalSubscriptions::sendPiece(const Uuid& id, Watcher& watcher, ByteView data) {
    watcher.channel->sendFrame(
        FrameType::terminal, TerminalPayload{id, Bytes(data.begin(), data.end())}.encoded(), false);
}

void TerminalSubscriptions::pump(const Uuid& id, Watched& watched, Watcher& watcher) {
    auto& channel = *watcher.channel;
    const auto window = channel.window();
    // The bytes of `left` a frame may carry now; none while the room is too small for one.
    const auto take = [&](std::uint64_t left) -> std::uint64_t {
        const auto room = channel.room() - kHeader;
        if (room < leastFrame(left, window))
            return 0;
        return std::min(left, static_cast<std::uint64_t>(room));
    };
    std::uint64_t waiting = 0;
    for (;;) {
        if (const auto left = watcher.replayLeft(); left > 0) {
            const auto n = take(left);
            if (n == 0) {
                waiting = left;
                break;
            }
            sendPiece(id, watcher, ByteView(watcher.replay).subspan(watcher.replayAt, n));
            watcher.replayAt += n;
            if (watcher.replayLeft() == 0) {
                watcher.replay = Bytes{};
                watcher.replayAt = 0;
            }
            continue;
        }
        if (watcher.sent >= watched.produced)
            break;
        const auto lacking = watched.produced - watcher.sent;
        // The kept chunks lie in order: the first that reaches past what it was sent.
        auto chunk =
            std::partition_point(watched.kept.begin(), watched.kept.end(),
                                 [&](const Chunk& c) { return c.at + c.size <= watcher.sent; });
        if (chunk == watched.kept.end() || chunk->at > watcher.sent) {
            // It lacks output no longer kept: it is brought to the current screen from what the
            // terminal keeps, taken once it can be sent, and live output follows from there.
            if (take(lacking) == 0) {
                waiting = lacking;
                break;
            }
            AgentTerminal* terminal = lookup_(id);
            auto replay = terminal ? terminal->catchUpReplay() : AgentTerminal::Replay{};
            watcher.replay = std::move(replay.bytes);
            watcher.replayAt = 0;
            watcher.sent = std::max(replay.end, watched.produced);
            continue;
        }
        const auto left = chunk->at + chunk->size - watcher.sent;
        if (chunk->at == watcher.sent &&
            static_cast<std::int64_t>(chunk->payload.size()) <= channel.room()) {
            channel.sendFrame(FrameType::terminal, chunk->payload, false);
            watcher.sent += left;
            continue;
        }
        const auto n = take(left);
        if (n == 0) {
            waiting = lacking;
            break;
        }
        const auto offset = TerminalPayload::kHeaderSize + (watcher.sent - chunk->at);
        sendPiece(id, watcher, ByteView(chunk->payload).subspan(offset, n));
        watcher.sent += n;
    }
    if (waiting > 0)
        arm(id, watched, watcher, roomWanted(leastFrame(waiting, window), window));
}

void TerminalSubscriptions::arm(const Uuid& id, Watched& watched, Watcher& watcher,
                                std::int64_t bytes) {
    if (watcher.armed)
        return;
    watcher.armed = true;
    watcher.serial = watched.nextSerial++;
    watcher.channel->whenRoom(
        bytes, later_([id, key = watcher.sink, serial = watcher.serial](
                          TerminalSubscriptions& self) { self.roomCame(id, key, serial); }));
}

void TerminalSubscriptions::roomCame(const Uuid& id, const SinkKey& key, std::uint64_t serial) {
    auto it = terminals_.find(id);
    if (it == terminals_.end())
        return;
    auto& watched = it->second;
    auto entry = watched.watchers.find(key);
    if (entry == watched.watchers.end() || !entry->second.armed || entry->second.serial != serial)
        return;
    entry->second.armed = false;
    if (auto sink = entry->second.sink.lock())
        pump(id, watched, entry->second);
    settle(id, watched);
}

bool TerminalSubscriptions::stalled(Watcher& watcher, std::int64_t now) const {
    return now - watcher.channel->lastDrainMicros() > kStallMicros;
}

bool TerminalSubscriptions::flushed(const Uuid& id, Watched& watched, std::int64_t now) {
    bool all = true;
    for (auto& [key, watcher] : watched.watchers) {
        if (!watcher.sink.lock() || stalled(watcher, now))
            continue;
        // Output it still lacks is handed on as room comes, which looks here again.
        if (watcher.replayLeft() > 0 || watcher.sent < watched.produced) {
            all = false;
            continue;
        }
        if (watcher.channel->queuedBytes() > 0) {
            all = false;
            arm(id, watched, watcher, watcher.channel->window());
        }
    }
    return all;
}

void TerminalSubscriptions::settle(const Uuid& id, Watched& watched, bool force) {
    // Gone clients are dropped; the others are held alive for the look below, as a channel is
    // used only while its client's sink lives.
    std::vector<std::shared_ptr<StreamOutputSink>> alive;
    alive.reserve(watched.watchers.size());
    std::erase_if(watched.watchers, [&](const auto& entry) {
        auto sink = entry.second.sink.lock();
        if (!sink)
            return true;
        alive.push_back(std::move(sink));
        return false;
    });
    const auto now = now_();

    // How far every draining watcher can take output: what it was sent, its room, less what it
    // still lacks. The mark moves when each has at least half its window free, so the terminal
    // reads in steps; one with less is heard from again once it has.
    std::optional<std::uint64_t> mark;
    bool worthIt = true;
    std::uint64_t slowest = watched.produced, slowestDraining = watched.produced;
    for (auto& [key, watcher] : watched.watchers) {
        slowest = std::min(slowest, watcher.sent);
        if (stalled(watcher, now))
            continue;
        slowestDraining = std::min(slowestDraining, watcher.sent);
        auto& channel = *watcher.channel;
        const auto window = channel.window();
        const auto lacking = static_cast<std::int64_t>(
            watcher.replayLeft() + (watched.produced - std::min(watcher.sent, watched.produced)));
        const auto free = channel.room() - lacking;
        const auto reach =
            watched.produced + static_cast<std::uint64_t>(std::max<std::int64_t>(free, 0));
        mark = mark ? std::min(*mark, reach) : reach;
        if (free * 2 < window) {
            worthIt = false;
            arm(id, watched, watcher, roomWanted(leastFrame(window, window), window));
        }
    }

    // Output a draining watcher lacks stays; output only stalled watchers lack stays while no
    // more than kCatchUpLimit is kept.
    if (watched.watchers.empty()) {
        watched.kept.clear();
        watched.keptBytes = 0;
    }
    while (!watched.kept.empty()) {
        const auto& front = watched.kept.front();
        const auto end = front.at + front.size;
        if (end > slowestDraining || (end > slowest && watched.keptBytes <= kCatchUpLimit))
            break;
        watched.keptBytes -= front.size;
        watched.kept.pop_front();
    }

    if (!mark) {
        mark = watched.produced + kUnwatchedAhead;
        worthIt = true;
    }
    if (force || (worthIt && *mark > watched.allowed)) {
        watched.allowed = *mark;
        if (auto* terminal = lookup_(id))
            terminal->allowOutputUntil(*mark);
    }

    if (!watched.flushWaiters.empty() && flushed(id, watched, now))
        runLater(std::exchange(watched.flushWaiters, {}));

    // A draining watcher that waits for room is looked at again twice a second, or sooner when
    // it would have stalled by then.
    std::optional<std::int64_t> due;
    for (auto& [key, watcher] : watched.watchers)
        if (watcher.armed && !stalled(watcher, now)) {
            const auto at =
                std::min(watcher.channel->lastDrainMicros() + kStallMicros + 1, now + kLookMicros);
            due = due ? std::min(*due, at) : at;
        }
    if (!due)
        return;
    *due = std::max(*due, now + kMinLookMicros);
    if (timerDue_ && *timerDue_ <= *due)
        return;
    timerDue_ = *due;
    after_(std::chrono::microseconds(*due - now),
           [due = *due](TerminalSubscriptions& self) { self.timerFired(due); });
}

void TerminalSubscriptions::timerFired(std::int64_t due) {
    if (timerDue_ == due)
        timerDue_.reset();
    for (auto& [id, watched] : terminals_)
        settle(id, watched);
}

} // namespace zelto
