/*
 * Runs timed and on-demand scans on queue_: each lists listeners, queues every port not in
 * ownPorts and starts probes up to the concurrency limit, and each probe's completion refills the
 * running set from a Scan shared by all of them. When nothing runs or waits, the answered ports
 * are sorted and published; other threads read them through a locked snapshot. scanning_ lets one
 * scan run at a time.
 */
#include "host/services/scan/LocalServiceScanner.h"

#include <algorithm>
#include <deque>

#include "host/base/Guarded.h"
#include "host/base/Log.h"
#include "host/services/scan/HTTPProbe.h"

namespace zelto {

// One scan's probes: those still to start, how many run, and the rows of the ports that answered.
struct LocalServiceScanner::Scan {
    std::deque<ServiceListener> waiting;
    std::size_t running = 0;
    std::vector<ServiceDescriptor> found;
    std::function<void()> done;
};

LocalServiceScanner::LocalServiceScanner(OnChange onChange)
    : LocalServiceScanner(std::move(onChange), Options{}) {}

LocalServiceScanner::LocalServiceScanner(OnChange onChange, Options options)
    : ServiceScanner(std::move(onChange)), options_(std::move(options)) {}

LocalServiceScanner::~LocalServiceScanner() {
    timer_.cancel();
}

void LocalServiceScanner::start() {
    // The repeating timer holds only a weak pointer, so it never keeps the scanner alive; a second
    // start replaces the first timer.
    queue_.async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self)
            return;
        self->timer_.cancel();
        self->timer_ =
            self->queue_.repeating(self->options_.firstDelay, self->options_.interval, [weak] {
                if (auto self = weak.lock())
                    self->scan(nullptr);
            });
    });
}

void LocalServiceScanner::stop() {
    queue_.async([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->timer_.cancel();
    });
}

std::vector<ServiceDescriptor> LocalServiceScanner::services() {
    LockGuard lock(snapshotMutex_);
    return snapshot_;
}

void LocalServiceScanner::scanNow(std::function<void()> done) {
    queue_.async([weak = weak_from_this(), done = std::move(done)]() mutable {
        if (auto self = weak.lock())
            self->scan(std::move(done));
    });
}

void LocalServiceScanner::scan(std::function<void()> done) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    // A scan asked for while one runs is not queued: its done is called at once.
    if (scanning_) {
        if (done)
            done();
        return;
    }
    scanning_ = true;
    // The own ports go in, so that with nothing else listening no process is looked at.
    auto listeners =
        options_.listListeners ? options_.listListeners() : readListeners(options_.ownPorts);
    auto scan = std::make_shared<Scan>();
    scan->done = std::move(done);
    // ownPorts is filtered again because a listListeners override may return them.
    for (auto& listener : listeners)
        if (!options_.ownPorts.contains(listener.port))
            scan->waiting.push_back(std::move(listener));
    startProbes(scan);
}

void LocalServiceScanner::startProbes(const std::shared_ptr<Scan>& scan) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    // A probesAtOnce of 0 still runs one probe at a time. With no listeners nothing starts and the
    // scan ends within this call.
    while (!scan->waiting.empty() &&
           scan->running < std::max<std::size_t>(1, options_.probesAtOnce)) {
        auto listener = std::move(scan->waiting.front());
        scan->waiting.pop_front();
        ++scan->running;
        const auto port = listener.port;
        HTTPProbe::start(
            queue_.context(), port, options_.probeTimeout,
            [weak = weak_from_this(), scan, listener = std::move(listener)](ProbeResult result) {
                auto self = weak.lock();
                if (!self)
                    return;
                --scan->running;
                if (result.answered)
                    scan->found.push_back(ServiceDescriptor{listener.port, listener.processName,
                                                            listener.pid, std::move(result.title),
                                                            listener.loopbackOnly});
                self->startProbes(scan);
            });
    }
    if (scan->running > 0 || !scan->waiting.empty())
        return;
    scanning_ = false;
    // Probes finish in any order, so rows are sorted by port; the stable sort keeps equal ports in
    // completion order.
    std::stable_sort(scan->found.begin(), scan->found.end(),
                     [](const auto& a, const auto& b) { return a.port < b.port; });
    publish(std::move(scan->found));
    // done is cleared before it runs, so it is called once.
    if (scan->done)
        std::exchange(scan->done, nullptr)();
}

void LocalServiceScanner::publish(std::vector<ServiceDescriptor> list) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    // An unchanged list is not stored, logged or reported; since current_ starts empty, a first
    // scan that finds nothing publishes nothing either.
    if (list == current_)
        return;
    current_ = std::move(list);
    {
        LockGuard lock(snapshotMutex_);
        snapshot_ = current_;
    }
    std::string text = "services changed: ";
    for (std::size_t i = 0; i < current_.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += current_[i].processName + ":" + std::to_string(current_[i].port);
    }
    Log::agent.v(text);
    reportChange(current_);
}

} // namespace zelto
