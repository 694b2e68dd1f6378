#pragma once
// Which clients watch which agent's terminal, and the fan-out of terminal output to them. A
// client that subscribes is sent what the terminal replays for it; one that subscribes to an id
// no agent has is told "agent.unknown". Each client counts once per terminal towards the
// terminal's watchers (an adopted tab is read only while watched). Clients are held weakly and
// told apart by object identity; one that has gone is dropped when output next reaches it.
//
// Output keeps to the watchers' links. Each watcher is sent output while no more than its window
// waits unsent on its connection (the connection's bulk window, what its link drains in a tenth
// of a second, at most kMaxWindow); past that it is skipped, and once its link has drained to
// half the window (`whenUnsentAtMost`) it is sent what it missed, in order, from the output kept
// for it. The terminal is allowed to read on only as far as the watcher with the most room can
// take, so a program that prints faster than the fastest watcher's link carries is slowed to
// that link, and a slower watcher never holds a faster one back. Without watchers a terminal
// reads on, kUnwatchedAhead at a time. What a slow watcher missed is kept while it is no more
// than kCatchUpLimit behind the fastest; one that fell further behind is sent, once its link has
// drained, what a client that subscribes now is sent (the scrollback, or a full-screen program's
// redraw), and live output from there.
//
// Threads: the registry's queue ("zelto.agents") makes every call, and runs the terminal lookup;
// nothing here waits except through the terminals' own calls. A connection's drain is heard on
// the connection's thread and handed to the registry's queue (`Later`).
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "host/agents/AgentTerminal.h"
#include "host/agents/TerminalScrollback.h"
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

    // The most a terminal keeps waiting on one watcher's connection, however fast its link.
    static constexpr std::int64_t kMaxWindow = 1024 * 1024;
    // How far a watcher may fall behind the fastest and still be sent all it missed.
    static constexpr std::uint64_t kCatchUpLimit = TerminalScrollback::kDefaultLimit;
    // How far a terminal nobody watches reads ahead of the registry.
    static constexpr std::uint64_t kUnwatchedAhead = AgentTerminal::kInitialOutputAllowance;

    TerminalSubscriptions(Lookup lookup, Later later)
        : lookup_(std::move(lookup)), later_(std::move(later)) {}

    void subscribe(const std::shared_ptr<StreamOutputSink>& sink, const Uuid& id);
    void unsubscribe(const std::shared_ptr<StreamOutputSink>& sink, const Uuid& id);
    // Drops the client from every terminal.
    void removeSink(const std::weak_ptr<StreamOutputSink>& sink);
    // Sends the output to every client watching that terminal that keeps up.
    void forward(const Uuid& id, const Bytes& data);
    // Drops every subscription of an agent that is gone.
    void forget(const Uuid& id) { terminals_.erase(id); }

private:
    using SinkKey = std::weak_ptr<StreamOutputSink>;

    struct Watcher {
        SinkKey sink;
        // The output sent to it reaches this position (bytes of the terminal's output).
        std::uint64_t sent = 0;
        // A drain is awaited; `serial` tells it from one awaited before.
        bool armed = false;
        std::uint64_t serial = 0;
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
    };

    // Sends the watcher what it has not been sent while its window has room; awaits its drain
    // when its link holds more than half its window.
    void pump(const Uuid& id, Watched& terminal, Watcher& watcher, StreamOutputSink& sink);
    // Drops gone watchers and output every watcher has, and moves the terminal's mark (always
    // when `force`, else only forward).
    void settle(const Uuid& id, Watched& terminal, bool force = false);
    void drained(const Uuid& id, const SinkKey& key, std::uint64_t serial);
    static std::int64_t windowOf(StreamOutputSink& sink);

    const Lookup lookup_;
    const Later later_;
    std::map<Uuid, Watched> terminals_;
};

} // namespace zelto
