#pragma once
// The host-state provider over the desktop's content: snapshots of displays, windows,
// applications (icons drawn once per application, in the background) and metrics on request and
// every 5 s, metrics alone every 2 s. A snapshot whose content does not come within 1.5 s is
// delivered with the displays last seen and the windows and applications of the last content that
// came (none before the first); a list that is there is never replaced by an empty one for being
// slow. Before any display is known (a desktop still admitting the host after it began to
// listen) such a snapshot waits until one is, or until the content comes. A snapshot too large for
// one message keeps the front of its window list that fits, with a line in the log whenever the cut
// changes.
//
// With no client to push to, the timers rest: a tick that finds nobody listening (and no snapshot
// asked for since the previous tick) cancels both, so a host at rest builds and samples nothing.
// The next `buildState` from outside, which every client asks for as it authenticates, starts them
// again, each its full interval later. The processor counters are read once as the timers rest, so
// the usage of the first sample after a rest covers the rest.
//
// Threads: everything runs on the provider's queue ("zelto.hoststate"); `buildState` may be called
// from any queue and completes there exactly once. The icon cache is shared with the content
// provider's thread under a mutex.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/base/Guarded.h"
#include "host/base/SerialQueue.h"
#include "host/platform/ScreenContent.h"
#include "host/services/system/HostStateProvider.h"
#include "host/services/system/SystemMetricsSampler.h"
#include "kit/protocol/WireProtocol.h"

namespace zelto {

class ScreenHostStateProvider final : public HostStateProvider,
                                      public std::enable_shared_from_this<ScreenHostStateProvider> {
public:
    static constexpr std::chrono::milliseconds kStateInterval{5000};
    static constexpr std::chrono::milliseconds kMetricsInterval{2000};
    static constexpr std::chrono::milliseconds kContentDeadline{1500};
    static constexpr int kIconPixels = 48;

    struct Tuning {
        std::chrono::milliseconds state = kStateInterval;
        std::chrono::milliseconds metrics = kMetricsInterval;
        // The most payload one snapshot's message may take.
        std::size_t messageLimit = WireProtocol::kMaxFrameLength;
    };

    explicit ScreenHostStateProvider(std::shared_ptr<ScreenContent> content,
                                     SystemMetricsSampler sampler = SystemMetricsSampler(),
                                     Broadcasts broadcasts = {});
    // Other intervals and limits: for tests.
    ScreenHostStateProvider(std::shared_ptr<ScreenContent> content, SystemMetricsSampler sampler,
                            Broadcasts broadcasts, Tuning tuning);

    void start() override;
    void stop() override;
    void buildState(StateCompletion completion) override;

private:
    // Before any display is known, how often a snapshot past its deadline looks again.
    static constexpr std::chrono::milliseconds kFirstDisplaysRecheck{100};
    struct Pending;

    void build(StateCompletion completion);
    // Answers `pending` with the displays known and the lists last read, `after` from now.
    void armDeadline(const std::shared_ptr<Pending>& pending, std::chrono::milliseconds after);
    // On the queue: cuts a snapshot to one message (HostStateBuilder::fitWithin) and logs a change
    // of the cut.
    void fit(HostState& state);
    std::optional<Bytes> iconPNG(const ContentApplication& application);
    // On the queue, at a tick: whether to push; when nobody would receive it, rests instead.
    bool worthPushing();
    void arm() ZELTO_REQUIRES(timerLock_);

    const std::shared_ptr<ScreenContent> content_;
    const Tuning tuning_;
    SerialQueue queue_;
    SystemMetricsSampler sampler_; // queue only
    // Queue only: the lists of the last content that came, and the last cut logged (windows
    // listed, windows there were).
    std::vector<WindowInfo> lastWindows_;
    std::vector<RunningAppInfo> lastApps_;
    std::pair<std::size_t, std::size_t> lastCut_{0, 0};

    Mutex timerLock_;
    QueueTimer stateTimer_ ZELTO_GUARDED_BY(timerLock_);
    QueueTimer metricsTimer_ ZELTO_GUARDED_BY(timerLock_);
    bool running_ ZELTO_GUARDED_BY(timerLock_) = false; // between start() and stop()
    bool resting_ ZELTO_GUARDED_BY(timerLock_) = false; // running with the timers cancelled
    // A snapshot was asked for from outside since the last tick: a client that has just
    // authenticated may not be counted as listening yet.
    std::atomic<bool> asked_{false};

    Mutex iconLock_;
    std::map<std::string, Bytes> iconCache_ ZELTO_GUARDED_BY(iconLock_);
    std::set<std::string> iconPending_ ZELTO_GUARDED_BY(iconLock_);
};

} // namespace zelto
