#pragma once
// The host's reachability report (overlay network, addresses, ports), recomputed periodically.
//
// Threads: every call from any thread; the work runs on the provider's own queue
// ("zelto.network"), and the `OnChange` it was made with is called there when the report changes.
// `current` reads a copy published under a lock and never waits for a detection, so the main
// thread may call it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "kit/models/Network.h"

namespace zelto {

class NetworkStatusProvider {
public:
    using StatusCompletion = std::function<void(NetworkStatus)>;
    using OnChange = std::function<void(const NetworkStatus&)>;
    // How the host makes its provider: from the ports it reports and where its changes go.
    using Factory = std::function<std::shared_ptr<NetworkStatusProvider>(
        std::uint16_t sessionPort, std::uint16_t relayPort, OnChange)>;

    virtual ~NetworkStatusProvider() = default;

    virtual void start() = 0;
    virtual void stop() = 0;
    // Hands the cached report (computed first when there is none) to the completion, on the
    // provider's queue.
    virtual void snapshot(StatusCompletion completion) = 0;
    // The latest report, or none before the first detection has finished. Any thread.
    virtual std::optional<NetworkStatus> current() const = 0;

protected:
    // Empty `onChange`: changes are not reported.
    explicit NetworkStatusProvider(OnChange onChange = nullptr) : onChange_(std::move(onChange)) {}
    void reportChange(const NetworkStatus& status) const {
        if (onChange_)
            onChange_(status);
    }

private:
    const OnChange onChange_;
};

} // namespace zelto
