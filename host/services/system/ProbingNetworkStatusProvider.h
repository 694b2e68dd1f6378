#pragma once
// The host's reachability report: Tailscale (`tailscale status --json`), else ZeroTier
// (`zerotier-cli -j info` and `-j listnetworks`), else no overlay with the installation guidance;
// always the LAN addresses and the two ports. The tools are the ones found on PATH; each run has
// 2 s, then SIGTERM, then SIGKILL half a second later, so a tool that hangs counts as absent.
//
//   stopped --start()--> one detection now, then
//     with a tool on PATH: one every 15 s (a tool's state changes without a trace in any file);
//     without one: one only after something that can change the result did (ChangeWatch: a tool
//       of that name made, moved or made executable in a folder of PATH, a file the computer's
//       name is read from rewritten or replaced, an address or link changed), at most one a
//       second; an idle host without overlay tools wakes for nothing. Where no watch can be
//       made, every 15 s.
//   any --stop()--> stopped (cache kept)
//
// A detection whose result differs from the cached one replaces it and is reported through
// `onChange`. `snapshot` answers from the cache, detecting first only when there is none yet.
//
// Threads: detections, the timer, the cache, `snapshot` answers and `onChange` run on the
// provider's queue ("zelto.network"). `current()` reads a copy published under a mutex, so the
// main thread never waits for a tool. Must be owned by a std::shared_ptr before start().
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/base/Guarded.h"
#include "host/base/SerialQueue.h"
#include "host/services/system/ChangeWatch.h"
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
    // How long a burst of changes (an install writing and then marking its file) settles before
    // the one detection it causes.
    static constexpr std::chrono::milliseconds kSettle{1000};
    // The files the computer's name is read from.
    static inline const std::vector<std::filesystem::path> kNameFiles{"/etc/hostname",
                                                                      "/etc/machine-info"};

    // `interval`: between periodic detections, `settle`: from a change to its detection (both
    // shorter only in tests).
    ProbingNetworkStatusProvider(std::uint16_t sessionPort, std::uint16_t relayPort,
                                 NameSource computerName, OnChange onChange,
                                 std::chrono::milliseconds interval = kInterval,
                                 std::chrono::milliseconds settle = kSettle);
    ~ProbingNetworkStatusProvider() override;

    void start() override;
    void stop() override;
    void snapshot(StatusCompletion completion) override;
    std::optional<NetworkStatus> current() const override;

    // The first executable regular file of that name in the folders of PATH.
    static std::optional<std::string> findOnPath(const std::string& name);
    // The tool's standard output when it exits with status 0 and prints something.
    static std::optional<std::string> runTool(const std::vector<std::string>& argv);

    // Each tool's path in every folder of PATH: where an installed tool would appear.
    static std::vector<std::filesystem::path> toolPlaces();

private:
    struct Detection {
        NetworkStatus status;
        bool toolFound = false;
    };
    Detection detect() const;
    Detection recompute();
    // After a detection while started: the clock while a tool is there, else the watch.
    void follow(bool toolFound);
    void changed();

    const std::uint16_t sessionPort_;
    const std::uint16_t relayPort_;
    const NameSource computerName_;
    const std::chrono::milliseconds interval_;
    const std::chrono::milliseconds settle_;

    // On the queue.
    std::optional<NetworkStatus> cached_;
    QueueTimer timer_;
    std::unique_ptr<ChangeWatch> watch_;
    QueueTimer settling_;
    bool started_ = false;
    bool polling_ = false;
    bool settlingPending_ = false;

    mutable Mutex publishedMutex_;
    std::optional<NetworkStatus> published_ ZELTO_GUARDED_BY(publishedMutex_);

    SerialQueue queue_;
};

} // namespace zelto
