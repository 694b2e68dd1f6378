/*
 * Works out how this host can be reached by running the overlay tools found on PATH, and keeps the
 * provider's report current. Each detection runs on the queue through recompute, which calls
 * detect, compares the result with cached_, publishes a copy under publishedMutex_ and reports a
 * change. follow then picks the follow-up: a repeating timer while a tool exists, otherwise a
 * ChangeWatch, with the timer as the fallback when no watch opens. stop cancels both and keeps the
 * cache, while current reads only the published copy.
 */
#include "host/services/system/ProbingNetworkStatusProvider.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/base/Guarded.h"
#include "host/base/ProcessRunner.h"
#include "host/services/system/LanAddresses.h"
#include "host/services/system/OverlayReports.h"

namespace zelto {

namespace {

constexpr const char* kTailscaleTool = "tailscale";
constexpr const char* kZeroTierTool = "zerotier-cli";

// The absolute folders of PATH, in order. An empty or relative entry means a folder relative to
// wherever the host runs, which says nothing about what is installed.
std::vector<std::string> pathFolders() {
    const char* path = std::getenv("PATH");
    const std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::vector<std::string> out;
    std::size_t i = 0;
    // The `<=` lets the piece after a final colon be read. For example, "/usr/bin::bin:" keeps
    // "/usr/bin" and drops "", "bin" and the empty piece at the end, and the loop ends when i
    // reaches 15.
    while (i <= folders.size()) {
        std::size_t end = folders.find(':', i);
        if (end == std::string::npos)
            end = folders.size();
        std::string folder = folders.substr(i, end - i);
        i = end + 1;
        if (!folder.empty() && folder[0] == '/')
            out.push_back(std::move(folder));
    }
    return out;
}

} // namespace

ProbingNetworkStatusProvider::ProbingNetworkStatusProvider(
    std::uint16_t sessionPort, std::uint16_t relayPort, NameSource computerName, OnChange onChange,
    std::chrono::milliseconds interval, std::chrono::milliseconds settle)
    : NetworkStatusProvider(std::move(onChange)), sessionPort_(sessionPort), relayPort_(relayPort),
      computerName_(std::move(computerName)), interval_(interval), settle_(settle),
      queue_("zelto.network") {}

ProbingNetworkStatusProvider::~ProbingNetworkStatusProvider() {
    timer_.cancel();
    settling_.cancel();
    // The watch's descriptors belong to the queue's reactor: they go on its thread, before it.
    if (queue_.isCurrent())
        watch_.reset();
    else
        queue_.sync([this] { watch_.reset(); });
}

void ProbingNetworkStatusProvider::start() {
    // The provider may be gone by the time the task runs; then nothing happens.
    queue_.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self)
            return;
        self->started_ = true;
        // The first detection decides whether follow starts polling or opens a watch.
        self->follow(self->recompute().toolFound);
    });
}

void ProbingNetworkStatusProvider::stop() {
    queue_.async([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->started_ = false;
            self->timer_.cancel();
            // polling_ is cleared with the timer, so the next follow with a tool found starts a
            // new repeating timer.
            self->timer_ = QueueTimer();
            self->polling_ = false;
            self->settling_.cancel();
            self->settling_ = QueueTimer();
            self->settlingPending_ = false;
            self->watch_.reset();
        }
    });
}

void ProbingNetworkStatusProvider::follow(bool toolFound) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (!started_)
        return;
    // A null watch means none could be opened, so control falls through to polling.
    if (!toolFound) {
        timer_.cancel();
        timer_ = QueueTimer();
        polling_ = false;
        // The watch is reset after each settled change and is opened anew here.
        if (!watch_)
            watch_ = ChangeWatch::open(queue_.executor(), toolPlaces(), kNameFiles, true,
                                       [weak = weak_from_this()] {
                                           if (auto self = weak.lock())
                                               self->changed();
                                       });
        if (watch_)
            return;
    } else {
        watch_.reset();
        settling_.cancel();
        settling_ = QueueTimer();
        settlingPending_ = false;
    }
    // Each tick calls follow again, and polling_ stops each tick from adding another timer.
    if (!polling_) {
        polling_ = true;
        timer_ = queue_.repeating(interval_, interval_, [weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->follow(self->recompute().toolFound);
        });
    }
}

void ProbingNetworkStatusProvider::changed() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    // One detection for a burst of changes.
    if (settlingPending_)
        return;
    settlingPending_ = true;
    settling_ = queue_.after(settle_, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self)
            return;
        self->settlingPending_ = false;
        // A file watched itself may have been replaced: the next watch is made anew.
        self->watch_.reset();
        self->follow(self->recompute().toolFound);
    });
}

void ProbingNetworkStatusProvider::snapshot(StatusCompletion completion) {
    queue_.async([weak = weak_from_this(), completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self)
            return;
        // Only when nothing has been cached yet does this detect, and that detection also
        // publishes and reports.
        completion(self->cached_ ? *self->cached_ : self->recompute().status);
    });
}

std::optional<NetworkStatus> ProbingNetworkStatusProvider::current() const {
    LockGuard lock(publishedMutex_);
    return published_;
}

ProbingNetworkStatusProvider::Detection ProbingNetworkStatusProvider::recompute() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    Detection detection = detect();
    const NetworkStatus& fresh = detection.status;
    // An unchanged result neither publishes nor calls onChange.
    if (!cached_ || *cached_ != fresh) {
        cached_ = fresh;
        {
            LockGuard lock(publishedMutex_);
            published_ = fresh;
        }
        reportChange(fresh);
    }
    return detection;
}

ProbingNetworkStatusProvider::Detection ProbingNetworkStatusProvider::detect() const {
    ReachabilityBasics basics;
    basics.lanAddresses = lanAddresses();
    basics.sessionPort = sessionPort_;
    basics.relayPort = relayPort_;
    // An empty name leaves computerName absent.
    if (computerName_)
        if (auto name = computerName_(); !name.empty())
            basics.computerName = std::move(name);

    const auto tailscale = findOnPath(kTailscaleTool);
    std::optional<std::string> status;
    if (tailscale)
        status = runTool({*tailscale, "status", "--json"});
    // Tailscale is tried first. Its report decides unless tailscaleReport returns nothing, and
    // only then is ZeroTier asked.
    if (auto report = tailscaleReport(tailscale.has_value(), status, basics))
        return {*report, true};

    const auto zerotier = findOnPath(kZeroTierTool);
    if (zerotier) {
        const auto info = runTool({*zerotier, "-j", "info"});
        std::optional<std::string> networks;
        // listnetworks runs only when info produced output.
        if (info)
            networks = runTool({*zerotier, "-j", "listnetworks"});
        if (auto report = zeroTierReport(info, networks, basics))
            return {*report, true};
    }
    // toolFound stays true when a tool is on PATH but its output was unusable, so polling
    // continues rather than watching.
    return {noOverlayReport(basics), tailscale.has_value() || zerotier.has_value()};
}

std::optional<std::string> ProbingNetworkStatusProvider::findOnPath(const std::string& name) {
    for (const auto& folder : pathFolders()) {
        std::string candidate = folder;
        candidate.append("/").append(name);
        struct stat st {};
        // stat follows symbolic links, so a link to an executable regular file counts as found.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> ProbingNetworkStatusProvider::toolPlaces() {
    std::vector<std::filesystem::path> places;
    // There is one path per tool in each folder. For example, PATH "/usr/bin:/bin" gives four
    // places.
    for (const auto& folder : pathFolders())
        for (const char* tool : {kTailscaleTool, kZeroTierTool})
            places.push_back(std::filesystem::path(folder) / tool);
    return places;
}

std::optional<std::string>
ProbingNetworkStatusProvider::runTool(const std::vector<std::string>& argv) {
    ProcessRequest request;
    request.argv = argv;
    request.timeout = kToolTimeout;
    request.killGrace = kToolStopGrace;
    try {
        auto result = ProcessRunner::run(request);
        // A failed run and empty output both give nothing, and so does a ProcessError below. A
        // tool that cannot be run is treated like an absent one.
        if (!result.succeeded() || result.standardOutput.empty())
            return std::nullopt;
        return std::move(result.standardOutput);
    } catch (const ProcessError&) {
        return std::nullopt;
    }
}

} // namespace zelto
