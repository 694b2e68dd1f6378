#pragma once
// Which clients watch which agent's terminal, and the fan-out of terminal output to them. A
// client that subscribes is sent what the terminal replays for it; one that subscribes to an id
// no agent has is told "agent.unknown". Each client counts once per terminal towards the
// terminal's watchers (an adopted tab is read only while watched). Clients are held weakly and
// told apart by object identity; one that has gone is dropped when output next reaches it.
//
// Each watcher is one `watched` channel of its client's connection (SinkChannel), opened when it
// subscribes and let go when it unsubscribes or the client goes. Output, and every replay, is
// handed to a watcher only while its channel has room, in terminal frames of at most that room
// (a replay larger than the room goes out in several frames: terminal frames are a byte stream
// to the client); otherwise the watcher waits for room (`whenRoom`), and what it has not been
// sent is kept for it here.
//
// Who holds the program: a watcher is draining unless its channel has bytes waiting and has
// taken none for kStallMicros (a phone asleep, out of coverage). The terminal may read on only as
// far as every draining watcher can take (what it was sent plus its channel's room), so every
// draining watcher is sent every byte, in order, and a program that prints faster than the
// slowest draining watcher's link waits on its own writes. A watcher that stalls no longer holds
// the program: the terminal reads on, and output only it still lacks is kept while no more than
// kCatchUpLimit waits; once its channel drains again it is sent what was kept for it or, when
// that was let go, the terminal's catch-up replay (the scrollback, or the screen a full-screen
// program shows, never a keystroke into the program) and live output from where the replay ends,
// so nothing reaches it twice. Without a draining watcher a terminal reads on, kUnwatchedAhead at
// a time. A timer notices a watcher stalling while nothing else happens, looking twice a second;
// it is armed only while a draining watcher waits for room.
//
// A message about a terminal's output must not overtake it: `whenFlushed` tells when every
// draining watcher has been handed all output and its channel has passed it on, so what is sent
// after that (an agent's end) reaches each of them after its last output. A watcher that stalls
// or goes holds nothing back.
//
// Threads: the registry's queue ("zelto.agents") makes every call, and runs the terminal lookup;
// nothing here waits except through the terminals' own calls. A channel's room is heard on the
// connection's thread and handed to the registry's queue (`Later`); the timer runs there (`After`).
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "host/agents/AgentTerminal.h"
#include "host/agents/TerminalScrollback.h"
#include "host/base/SinkChannel.h"
#include "host/base/StreamOutputSink.h"
#include "kit/base/Bytes.h"
#include "kit/base/Uuid.h"

namespace zelto {

class TerminalSubscriptions {
public:
    // The live agent terminal of that id, or null.
    using Lookup = std::function<AgentTerminal*(const Uuid& id)>;
    // Work for the registry's queue.
    using Work = std::function<void(TerminalSubscriptions&)>;
    // Made on the registry's queue: a call that may run on any thread and queues `work` on the
    // registry's queue, or does nothing once the registry is gone.
    using Later = std::function<std::function<void()>(Work work)>;
    // Called on the registry's queue: runs `work` there once after `delay`, or never once the
    // registry is gone.
    using After = std::function<void(std::chrono::microseconds delay, Work work)>;
    // Monotonic microseconds, the time base of `SinkChannel::lastDrainMicros`.
    using Now = std::function<std::int64_t()>;

    // How long a watcher with bytes waiting may take none and still hold the program.
    static constexpr std::int64_t kStallMicros = 2'000'000;
    // How much output a stalled watcher lacks that is kept for it; past that it is caught up
    // with the terminal's catch-up replay.
    static constexpr std::uint64_t kCatchUpLimit = TerminalScrollback::kDefaultLimit;
    // How far a terminal no draining watcher holds reads ahead of the registry.
    static constexpr std::uint64_t kUnwatchedAhead = AgentTerminal::kInitialOutputAllowance;
    // The least a frame carries while more than that waits: a channel with less room waits.
    static constexpr std::int64_t kMinFrameBytes = 4096;

    TerminalSubscriptions(Lookup lookup, Later later, After after, Now now = monotonicNow)
        : lookup_(std::move(lookup)), later_(std::move(later)), after_(std::move(after)),
          now_(std::move(now)) {}

    void subscribe(const std::shared_ptr<StreamOutputSink>& sink, const Uuid& id);
    void unsubscribe(const std::shared_ptr<StreamOutputSink>& sink, const Uuid& id);
    // Drops the client from every terminal.
    void removeSink(const std::weak_ptr<StreamOutputSink>& sink);
    // Sends the output to every watcher of that terminal whose channel has room, and keeps it
    // for the others.
    void forward(const Uuid& id, const Bytes& data);
    // Runs `done` on the registry's queue once every draining watcher of that terminal has been
    // handed all output so far and its channel has nothing queued: during the call when that
    // holds now (or no one watches), else later through `Later`. A watcher that stalls, leaves
    // or goes no longer holds it.
    void whenFlushed(const Uuid& id, std::function<void()> done);
    // Drops every subscription of an agent that is gone; what waited for its watchers runs.
    void forget(const Uuid& id);

    static std::int64_t monotonicNow();

private:
    using SinkKey = std::weak_ptr<StreamOutputSink>;

    struct Watcher {
        SinkKey sink;
        // Used only while `sink` lives: a channel may not outlive its client's connection.
        std::shared_ptr<SinkChannel> channel;
        // A replay not yet handed over, from `replayAt`; live output follows it from `sent`.
        Bytes replay;
        std::size_t replayAt = 0;
        // The output handed to its channel reaches this position (bytes of the terminal's
        // output), or its replay does.
        std::uint64_t sent = 0;
        // Room is awaited; `serial` tells it from room awaited before.
        bool armed = false;
        std::uint64_t serial = 0;

        std::uint64_t replayLeft() const { return replay.size() - replayAt; }
    };
    // Output kept for watchers that have not been sent it yet, as encoded payloads.
    struct Chunk {
        std::uint64_t at;
        std::uint64_t size;
        Bytes payload;
    };
    struct Watched {
        std::map<SinkKey, Watcher, std::owner_less<SinkKey>> watchers;
        // The output handed on so far, and how far the terminal was last allowed to go.
        std::uint64_t produced = 0;
        std::uint64_t allowed = kUnwatchedAhead;
        std::deque<Chunk> kept;
        std::uint64_t keptBytes = 0;
        std::uint64_t nextSerial = 1;
        // What runs once every draining watcher has been handed all output (`whenFlushed`).
        std::vector<std::function<void()>> flushWaiters;
    };

    // Hands the watcher its replay and the output it lacks while its channel has room; awaits
    // room when something is left.
    void pump(const Uuid& id, Watched& watched, Watcher& watcher);
    // Drops gone watchers and output no one needs, moves the terminal's mark (always when
    // `force`, else only forward) and arms the timer when a draining watcher waits.
    void settle(const Uuid& id, Watched& watched, bool force = false);
    void arm(const Uuid& id, Watched& watched, Watcher& watcher, std::int64_t bytes);
    void roomCame(const Uuid& id, const SinkKey& key, std::uint64_t serial);
    void timerFired(std::int64_t due);
    bool stalled(Watcher& watcher, std::int64_t now) const;
    // Whether every draining watcher has been handed all output and has nothing queued; awaits
    // its channel's emptying for one that has only that left.
    bool flushed(const Uuid& id, Watched& watched, std::int64_t now);
    // Hands the waiters to the registry's queue, so none runs inside a walk of the table.
    void runLater(std::vector<std::function<void()>> waiters);
    void sendPiece(const Uuid& id, Watcher& watcher, ByteView data);

    const Lookup lookup_;
    const Later later_;
    const After after_;
    const Now now_;
    std::map<Uuid, Watched> terminals_;
    // When the armed timer fires; none while no timer is armed.
    std::optional<std::int64_t> timerDue_;
};

} // namespace zelto
