#pragma once
// The service scanner: finds the web servers listening on this machine, so clients can list them
// and open them through the HTTP relay. Every 20 s (first 2 s after start) it asks the kernel for
// the listening TCP sockets and reads the processes holding them from /proc (no program is
// started), keeps those on the loopback address or on every address, leaves out the host's own
// ports, probes each remaining port with "GET /" (at most 4 at once, 0.7 s each) and publishes the
// ports that answered with any HTTP response, sorted by port, with their page titles. `onChange`
// is called only when the published list differs from the previous one.
//
// Threads: the scanner owns the queue "zelto.services", which runs the timer, the listing of the
// sockets and their holders, the probes' sockets and the publication; `onChange` runs there.
// `services()` reads a snapshot under a lock and never waits on the queue, so a reader is not held
// up by a scan. `start`, `stop` and `scanNow` may be called from any thread. The scanner waits on
// nobody.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "host/base/Guarded.h"
#include "host/base/SerialQueue.h"
#include "host/services/scan/ServiceListing.h"
#include "host/services/scan/ServiceScanner.h"
#include "kit/protocol/WireProtocol.h"

namespace zelto {

class LocalServiceScanner final : public ServiceScanner,
                                  public std::enable_shared_from_this<LocalServiceScanner> {
public:
    struct Options {
        // Lists the listening sockets; by default reads /proc.
        std::function<std::vector<ServiceListener>()> listListeners = nullptr;
        // Never listed: the session port and the relay port.
        std::set<std::uint16_t> ownPorts{WireProtocol::kSessionPort, WireProtocol::kRelayPort};
        std::chrono::milliseconds firstDelay{2000};
        std::chrono::milliseconds interval{20000};
        std::chrono::milliseconds probeTimeout{700};
        std::size_t probesAtOnce = 4;
    };

    explicit LocalServiceScanner(OnChange onChange);
    LocalServiceScanner(OnChange onChange, Options options);
    ~LocalServiceScanner() override;

    void start() override;
    void stop() override;
    std::vector<ServiceDescriptor> services() override;

    // Runs one scan now (nothing when one is running) and then calls `done` on the queue.
    void scanNow(std::function<void()> done = nullptr);

private:
    struct Scan;
    void scan(std::function<void()> done);
    void startProbes(const std::shared_ptr<Scan>& scan);
    void publish(std::vector<ServiceDescriptor> list);

    const Options options_;
    // Queue only.
    bool scanning_ = false;
    std::vector<ServiceDescriptor> current_;
    QueueTimer timer_;
    // The published list for readers on other threads.
    Mutex snapshotMutex_;
    std::vector<ServiceDescriptor> snapshot_ ZELTO_GUARDED_BY(snapshotMutex_);
    // Declared last, so its thread stops before the state above goes away.
    SerialQueue queue_{"zelto.services"};
};

} // namespace zelto
