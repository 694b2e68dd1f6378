#pragma once
// The host-state provider over the desktop's content: snapshots of displays, windows,
// applications (icons drawn once per application, in the background) and metrics on request and
// every 5 s, metrics alone every 2 s. A snapshot whose content does not come within 1.5 s is
// delivered with the displays last seen and no windows or applications.
//
// Threads: everything runs on the provider's queue ("zelto.hoststate"); `buildState` may be called
// from any queue and completes there exactly once. The icon cache is shared with the content
// provider's thread under a mutex.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "host/base/SerialQueue.h"
#include "host/platform/ScreenContent.h"
#include "host/services/HostStateProvider.h"
#include "host/services/SystemMetricsSampler.h"

namespace zelto {

class ScreenHostStateProvider final : public HostStateProvider,
                                      public std::enable_shared_from_this<ScreenHostStateProvider> {
public:
    static constexpr std::chrono::milliseconds kStateInterval{5000};
    static constexpr std::chrono::milliseconds kMetricsInterval{2000};
    static constexpr std::chrono::milliseconds kContentDeadline{1500};
    static constexpr int kIconPixels = 48;

    explicit ScreenHostStateProvider(std::shared_ptr<ScreenContent> content,
                                     SystemMetricsSampler sampler = SystemMetricsSampler(),
                                     Broadcasts broadcasts = {});

    void start() override;
    void stop() override;
    void buildState(StateCompletion completion) override;

private:
    std::optional<Bytes> iconPNG(const ContentApplication& application);

    const std::shared_ptr<ScreenContent> content_;
    SerialQueue queue_;
    SystemMetricsSampler sampler_; // queue only
    QueueTimer stateTimer_;
    QueueTimer metricsTimer_;

    std::mutex iconLock_;
    std::map<std::string, Bytes> iconCache_; // guarded by iconLock_
    std::set<std::string> iconPending_;      // guarded by iconLock_
};

} // namespace zelto
