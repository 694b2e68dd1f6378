#include "host/services/system/ProbingNetworkStatusProvider.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "host/base/ProcessRunner.h"
#include "host/services/system/LanAddresses.h"
#include "host/services/system/OverlayReports.h"

namespace zelto {

ProbingNetworkStatusProvider::ProbingNetworkStatusProvider(std::uint16_t sessionPort,
                                                           std::uint16_t relayPort,
                                                           NameSource computerName,
                                                           OnChange onChange,
                                                           std::chrono::milliseconds interval)
    : NetworkStatusProvider(std::move(onChange)), sessionPort_(sessionPort), relayPort_(relayPort),
      computerName_(std::move(computerName)), interval_(interval), queue_("zelto.network") {}

ProbingNetworkStatusProvider::~ProbingNetworkStatusProvider() {
    timer_.cancel();
}

void ProbingNetworkStatusProvider::start() {
    queue_.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self)
            return;
        self->recompute();
        self->timer_.cancel();
        self->timer_ = self->queue_.repeating(self->interval_, self->interval_, [weak] {
            if (auto provider = weak.lock())
                provider->recompute();
        });
    });
}

void ProbingNetworkStatusProvider::stop() {
    queue_.async([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->timer_.cancel();
            self->timer_ = QueueTimer();
        }
    });
}

void ProbingNetworkStatusProvider::snapshot(StatusCompletion completion) {
    queue_.async([weak = weak_from_this(), completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self)
            return;
        completion(self->cached_ ? *self->cached_ : self->recompute());
    });
}

std::optional<NetworkStatus> ProbingNetworkStatusProvider::current() const {
    std::lock_guard lock(publishedMutex_);
    return published_;
}

NetworkStatus ProbingNetworkStatusProvider::recompute() {
    NetworkStatus fresh = detect();
    if (!cached_ || *cached_ != fresh) {
        cached_ = fresh;
        {
            std::lock_guard lock(publishedMutex_);
            published_ = fresh;
        }
        reportChange(fresh);
    }
    return fresh;
}

NetworkStatus ProbingNetworkStatusProvider::detect() const {
    ReachabilityBasics basics;
    basics.lanAddresses = lanAddresses();
    basics.sessionPort = sessionPort_;
    basics.relayPort = relayPort_;
    if (computerName_)
        if (auto name = computerName_(); !name.empty())
            basics.computerName = std::move(name);

    const auto tailscale = findOnPath("tailscale");
    std::optional<std::string> status;
    if (tailscale)
        status = runTool({*tailscale, "status", "--json"});
    if (auto report = tailscaleReport(tailscale.has_value(), status, basics))
        return *report;

    if (const auto zerotier = findOnPath("zerotier-cli")) {
        const auto info = runTool({*zerotier, "-j", "info"});
        std::optional<std::string> networks;
        if (info)
            networks = runTool({*zerotier, "-j", "listnetworks"});
        if (auto report = zeroTierReport(info, networks, basics))
            return *report;
    }
    return noOverlayReport(basics);
}

std::optional<std::string> ProbingNetworkStatusProvider::findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t i = 0;
    while (i <= folders.size()) {
        std::size_t end = folders.find(':', i);
        if (end == std::string::npos)
            end = folders.size();
        const std::string folder = folders.substr(i, end - i);
        i = end + 1;
        // An empty entry means the current folder, which says nothing about what is installed.
        if (folder.empty() || folder[0] != '/')
            continue;
        std::string candidate = folder;
        candidate.append("/").append(name);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

std::optional<std::string>
ProbingNetworkStatusProvider::runTool(const std::vector<std::string>& argv) {
    ProcessRequest request;
    request.argv = argv;
    request.timeout = kToolTimeout;
    request.killGrace = kToolStopGrace;
    try {
        auto result = ProcessRunner::run(request);
        if (!result.succeeded() || result.standardOutput.empty())
            return std::nullopt;
        return std::move(result.standardOutput);
    } catch (const ProcessError&) {
        return std::nullopt;
    }
}

} // namespace zelto
