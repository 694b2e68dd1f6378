/*
 * Runs the relay on a private queue. `start` and `stopListening` open or close the single TCP
 * listener there, synchronously. `accept` checks each socket against a connection cap and
 * ListenerAdmission, then wraps it in a RelayConnection kept in `active_`. The connection's events
 * report a proven token, a deadline and a close back to the relay. Deadlines are not timed per
 * connection: one sweep timer, armed on demand, expires overdue connections and rearms while any
 * still has a future deadline. Token checks read the trust store through a cache that is rebuilt
 * only when the store publishes a new device list.
 */
#include "host/services/relay/LoopbackHTTPRelay.h"

#include <algorithm>
#include <vector>

#include "host/base/Log.h"

namespace zelto {

namespace {

// Upper bound on the sweep interval, so even long limits are checked at least this often once a
// sweep is armed.
constexpr std::chrono::milliseconds kLongestSweepInterval{100};

// The token set of the trust store's published devices, made again only when the store has
// published a new list since. Used on the relay's queue only.
class TokenSetCache {
public:
    explicit TokenSetCache(std::shared_ptr<TrustStore> store) : store_(std::move(store)) {}

    std::shared_ptr<const RelayTokenSet> current() {
        if (!store_)
            return nullptr;
        auto devices = store_->devicesSnapshot();
        // The snapshot is compared by pointer, so a rebuild happens only when the store hands out
        // a different list. The first call always builds, because `tokens_` starts empty.
        if (!tokens_ || devices != source_) {
            std::vector<std::string> stored;
            if (devices)
                for (const auto& device : *devices)
                    stored.push_back(device.tokenBase64);
            tokens_ = std::make_shared<const RelayTokenSet>(stored);
            source_ = std::move(devices);
        }
        return tokens_;
    }

private:
    const std::shared_ptr<TrustStore> store_;
    std::shared_ptr<const std::vector<TrustedDevice>> source_;
    std::shared_ptr<const RelayTokenSet> tokens_;
};

std::shared_ptr<const RelayAccess> makeAccess(std::shared_ptr<TrustStore> store,
                                              LoopbackHTTPRelay::AllowedPorts allowedPorts) {
    auto access = std::make_shared<RelayAccess>();
    // One cache is shared by every copy of this function, so all connections reading
    // `access->tokens` reuse the same built set.
    access->tokens = [cache = std::make_shared<TokenSetCache>(std::move(store))] {
        return cache->current();
    };
    access->allowedPorts = std::move(allowedPorts);
    return access;
}

// A quarter of the shortest limit, so a short one (in tests) is not overrun by much.
std::chrono::milliseconds sweepIntervalFor(const RelayConnection::Limits& limits) {
    // Limits of 2 s head, 5 s connect, 30 s response and 400 ms linger give 400 / 4 = 100 ms. A 20
    // ms linger gives 5 ms. A shortest limit under 4 ms divides to 0 and is clamped up to 1 ms.
    const auto shortest = std::min({limits.head, limits.connect, limits.response, limits.linger});
    return std::clamp(shortest / 4, std::chrono::milliseconds(1), kLongestSweepInterval);
}

} // namespace

LoopbackHTTPRelay::LoopbackHTTPRelay(std::shared_ptr<TrustStore> trustStore,
                                     AllowedPorts allowedPorts, Options options)
    : options_(options), trustStore_(trustStore),
      access_(makeAccess(std::move(trustStore), std::move(allowedPorts))),
      sweepInterval_(sweepIntervalFor(options.limits)),
      admission_(Log::relay, "send a request",
                 {.limits = options.admission,
                  .descriptorShare = kDescriptorShare,
                  .tidyLater =
                      [this](ListenerAdmission::Clock::duration delay) {
                          // Tidying is scheduled on the relay queue. The weak pointer lets a relay
                          // destroyed in the meantime skip it.
                          queue_.after(delay, [weak = weak_from_this()] {
                              if (auto self = weak.lock())
                                  self->admission_.tidy(std::chrono::steady_clock::now());
                          });
                      }},
                 [this](const std::string& address, ListenerAdmission::Clock::time_point now) {
                     // The predicate given to admission: an address counts if it recently sent a
                     // valid token or if the trust store lists it as proven.
                     return tokenSenders_.contains(address, now) ||
                            (trustStore_ && trustStore_->provenAddresses().contains(address));
                 }) {}

LoopbackHTTPRelay::~LoopbackHTTPRelay() {
    // The listener and the connections belong to the queue's thread; close them there before
    // the queue stops (their sockets cannot outlive its io_context).
    queue_.sync([this] {
        closeListener();
        // The connections are closed from a moved-out copy, so `active_` is already empty before
        // any connection's close runs.
        auto open = std::move(active_);
        active_.clear();
        for (auto& [id, connection] : open)
            connection->close();
        // Destroying the timer cancels any sweep wait still pending.
        sweepTimer_.reset();
    });
}

void LoopbackHTTPRelay::start() {
    // Runs synchronously on the queue, so the listener has bound or failed by the time `start`
    // returns.
    queue_.sync([this] { openListener(); });
}

void LoopbackHTTPRelay::stopListening() {
    queue_.sync([this] { closeListener(); });
}

std::optional<std::uint16_t> LoopbackHTTPRelay::boundPort() {
    return queue_.sync([this]() -> std::optional<std::uint16_t> {
        if (!listener_)
            return std::nullopt;
        return listener_->port();
    });
}

std::size_t LoopbackHTTPRelay::openConnections() {
    return queue_.sync([this] { return active_.size(); });
}

void LoopbackHTTPRelay::closeListener() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (!listener_)
        return;
    listener_->close();
    listener_.reset();
}

void LoopbackHTTPRelay::openListener() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    // The listener of an earlier start goes first: two listeners cannot share the port, and the
    // relay never holds more than one.
    closeListener();
    std::shared_ptr<TcpListener> listener;
    std::error_code ec;
    try {
        listener = std::make_shared<TcpListener>(
            queue_.context(), TcpListener::Options{options_.port, options_.descriptorReserve},
            Log::relay);
        // Construction failure throws and bind failure returns an error. Both end up in ec, so one
        // branch logs them.
        ec = listener->bindAndListen();
    } catch (const std::system_error& e) {
        ec = e.code();
    }
    if (ec) {
        Log::relay.error("relay listener failed to open port %hu", options_.port);
        return;
    }
    // Stored before starting, so the error handler below can tell this listener from any later
    // one.
    listener_ = listener;
    listener->start(
        [weak = weak_from_this()](asio::ip::tcp::socket socket,
                                  const asio::ip::tcp::endpoint& peer) {
            if (auto self = weak.lock())
                self->accept(std::move(socket), peer);
        },
        [weak = weak_from_this(), weakListener = std::weak_ptr(listener)](std::error_code ec) {
            auto self = weak.lock();
            // Errors from a listener that has since been replaced or closed are not logged. Only
            // the one still in `listener_` counts.
            if (self && weakListener.lock() == self->listener_)
                Log::relay.error("relay listener failed: %s", ec.message().c_str());
        });
    Log::relay.v("HTTP relay on :" + std::to_string(options_.port));
}

void LoopbackHTTPRelay::accept(asio::ip::tcp::socket socket,
                               const asio::ip::tcp::endpoint& remote) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    // Over the cap the socket is closed at once, before admission spends anything on it.
    if (active_.size() >= options_.maxConnections) {
        std::error_code ignored;
        socket.close(ignored);
        return;
    }
    // Decided before anything is spent on it, in a room that leaves most descriptors to the
    // session port, however the limit was set.
    const auto newcomer = admission_.admit(socket, remote, std::chrono::steady_clock::now());
    // A newcomer that admission refused is not used further here.
    if (!newcomer)
        return;
    // The connection's work runs on this queue (the accepted socket's), so these are plain calls.
    RelayConnection::Events events{
        .onAdmitted =
            [weak = weak_from_this(),
             from = newcomer->source.address](const std::shared_ptr<RelayConnection>& admitted) {
                // Once a connection shows a valid token, admission is told and its address is
                // noted with the time, which feeds the admission predicate above.
                if (auto self = weak.lock()) {
                    self->admission_.proven(admitted.get());
                    self->tokenSenders_.note(from, std::chrono::steady_clock::now());
                }
            },
        .onDeadline =
            [weak = weak_from_this()] {
                // Every deadline report goes through `armSweep`, which does nothing while a wait
                // is already pending.
                if (auto self = weak.lock())
                    self->armSweep();
            },
        .onClose =
            [weak = weak_from_this()](const std::shared_ptr<RelayConnection>& closed) {
                if (auto self = weak.lock()) {
                    // A head refused (no valid token, a broken request) is the peer's fault.
                    self->admission_.ended(closed.get(), closed->faulted(),
                                           std::chrono::steady_clock::now());
                    self->active_.erase(closed.get());
                }
            },
    };
    auto connection = std::make_shared<RelayConnection>(std::move(socket), access_, options_.limits,
                                                        std::move(events));
    // The evict callback holds the connection weakly, so admission never keeps it alive.
    admission_.enter(connection.get(), *newcomer, [weak = std::weak_ptr(connection)] {
        if (auto evicted = weak.lock())
            evicted->evict();
    });
    // Keyed by raw pointer, the same key that onClose erases by.
    active_.emplace(connection.get(), connection);
    connection->start();
}

void LoopbackHTTPRelay::armSweep() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    // At most one wait is outstanding. `sweepArmed_` is cleared only when the wait fires.
    if (sweepArmed_)
        return;
    if (!sweepTimer_)
        sweepTimer_.emplace(queue_.context());
    sweepArmed_ = true;
    sweepTimer_->expires_after(sweepInterval_);
    sweepTimer_->async_wait([weak = weak_from_this()](std::error_code ec) {
        // A cancelled or failed wait (ec set) does not sweep.
        if (auto self = weak.lock(); self && !ec)
            self->sweep();
    });
}

void LoopbackHTTPRelay::sweep() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    // Cleared first, so the rearm below, or a deadline reported while expiring, can schedule a new
    // wait.
    sweepArmed_ = false;
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<RelayConnection>> due;
    bool running = false;
    for (const auto& [key, connection] : active_) {
        const auto deadline = connection->deadline();
        // Connections at or past their deadline are collected. A future deadline keeps the sweep
        // going, and kNoDeadline adds to neither.
        if (deadline <= now)
            due.push_back(connection);
        else if (deadline != RelayConnection::kNoDeadline)
            running = true;
    }
    // Closing takes a connection out of active_, so not while walking it.
    for (const auto& connection : due)
        connection->expire();
    // With no future deadline left, the timer stays idle until the next onDeadline.
    if (running)
        armSweep();
}

} // namespace zelto
