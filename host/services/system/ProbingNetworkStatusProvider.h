#pragma once
// The host's reachability report: Tailscale (`tailscale status --json`), else ZeroTier
// (`zerotier-cli -j info` and `-j listnetworks`), else no overlay with the installation guidance;
// always the LAN addresses and the two ports. The tools are the ones found on PATH; each run has
// 2 s, then SIGTERM, then SIGKILL half a second later, so a tool that hangs counts as absent.
//
//   stopped --start()--> one detection now, then one every 15 s --stop()--> stopped (cache kept)
//
// A detection whose result differs from the cached one replaces it and is reported through
// `onChange`. `snapshot` answers from the cache, detecting first only when there is none yet.
//
// Threads: detections, the timer, the cache, `snapshot` answers and `onChange` run on the
// provider's queue ("zelto.network"). `current()` reads a copy published under a mutex, so the
// main thread never waits for a tool. Must be owned by a std::shared_ptr before start().
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/base/SerialQueue.h"
#include "host/services/system/NetworkStatusProvider.h"

namespace zelto {

class ProbingNetworkStatusProvider final
    : public NetworkStatusProvider,
      public std::enable_shared_from_this<ProbingNetworkStatusProvider> {
public:
    // The computer's name for people; empty when the machine has none.
    using NameSource = std::function<std::string()>;

    static constexpr std::chrono::seconds kInterval{15};
    static constexpr std::chrono::milliseconds kToolTimeout{2000};
    static constexpr std::chrono::milliseconds kToolStopGrace{500};

    // `interval`: between periodic detections (shorter only in tests).
    ProbingNetworkStatusProvider(std::uint16_t sessionPort, std::uint16_t relayPort,
                                 NameSource computerName, OnChange onChange,
                                 std::chrono::milliseconds interval = kInterval);
    ~ProbingNetworkStatusProvider() override;

    void start() override;
    void stop() override;
    void snapshot(StatusCompletion completion) override;
    std::optional<NetworkStatus> current() const override;

    // The first executable regular file of that name in the folders of PATH.
    static std::optional<std::string> findOnPath(const std::string& name);
    // The tool's standard output when it exits with status 0 and prints something.
    static std::optional<std::string> runTool(const std::vector<std::string>& argv);

private:
    NetworkStatus detect() const;
    NetworkStatus recompute();

    const std::uint16_t sessionPort_;
    const std::uint16_t relayPort_;
    const NameSource computerName_;
    const std::chrono::milliseconds interval_;

    // On the queue.
    std::optional<NetworkStatus> cached_;
    QueueTimer timer_;

    mutable std::mutex publishedMutex_;
    std::optional<NetworkStatus> published_;

    SerialQueue queue_;
};

} // namespace zelto
