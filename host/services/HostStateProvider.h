#pragma once
// Displays, windows, running applications and load metrics of the host, pushed periodically to
// all clients and built on request. Runs on its own queue.
#include <functional>

#include "kit/models/Files.h"
#include "kit/protocol/HandshakeRecords.h"

namespace zelto {

class HostStateProvider {
public:
    using StateCompletion = std::function<void(HostState)>;

    virtual ~HostStateProvider() = default;

    // Set once by the runtime before start(); called on the provider's queue.
    std::function<void(const HostState&)> broadcastState;
    std::function<void(const SystemMetrics&)> broadcastMetrics;

    // Start and cancel the periodic state and metrics pushes. No failure.
    virtual void start() = 0;
    virtual void stop() = 0;
    // Builds one snapshot and calls the completion exactly once, on the provider's queue.
    virtual void buildState(StateCompletion completion) = 0;
};

} // namespace zelto
