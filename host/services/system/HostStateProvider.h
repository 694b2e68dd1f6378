#pragma once
// Displays, windows, running applications and load metrics of the host, pushed periodically to
// all clients and built on request.
//
// Threads: every call from any thread, returning at once; the work runs on the provider's own
// queue ("zelto.hoststate"), where the completions and the broadcasts are called. `listening` is
// asked there too and must not wait.
#include <functional>
#include <memory>
#include <utility>

#include "kit/models/Files.h"
#include "kit/protocol/HandshakeRecords.h"

namespace zelto {

class HostStateProvider {
public:
    using StateCompletion = std::function<void(HostState)>;
    // Where the periodic pushes go (to every client); either may be empty (that push is dropped).
    struct Broadcasts {
        std::function<void(const HostState&)> state = nullptr;
        std::function<void(const SystemMetrics&)> metrics = nullptr;
        // Whether a push now would reach any client; empty: always taken as yes.
        std::function<bool()> listening = nullptr;
    };
    // How the host makes its provider: from where its pushes go.
    using Factory = std::function<std::shared_ptr<HostStateProvider>(Broadcasts)>;

    virtual ~HostStateProvider() = default;

    // Start and cancel the periodic state and metrics pushes. No failure.
    virtual void start() = 0;
    virtual void stop() = 0;
    // Builds one snapshot and calls the completion exactly once, on the provider's queue.
    virtual void buildState(StateCompletion completion) = 0;

protected:
    // Without broadcasts: nothing is pushed.
    HostStateProvider() = default;
    explicit HostStateProvider(Broadcasts broadcasts) : broadcasts_(std::move(broadcasts)) {}
    // On the provider's queue.
    void broadcastState(const HostState& state) const {
        if (broadcasts_.state)
            broadcasts_.state(state);
    }
    void broadcastMetrics(const SystemMetrics& metrics) const {
        if (broadcasts_.metrics)
            broadcasts_.metrics(metrics);
    }
    bool hasMetricsBroadcast() const { return static_cast<bool>(broadcasts_.metrics); }
    // Any thread.
    bool anyoneListening() const { return !broadcasts_.listening || broadcasts_.listening(); }

private:
    const Broadcasts broadcasts_{};
};

} // namespace zelto
