#pragma once
// The HTTP relay: a listener on every interface whose accepted connections each become a
// RelayConnection, which admits a request only with a paired device's token and only to a port in
// the allowlist, and pipes it to that port on 127.0.0.1.
//
//   idle -- start() --> listening -- stopListening() --> idle
//   listening -- start() --> listening (the old listener is closed, a new one opened)
//   listening -- accept fails for good --> failed (logged; until the next start())
//
// Stopping closes only the listener: relayed connections already open run until one side ends.
// Destroying the relay closes them.
//
// A flood on this port must not take the descriptors the session port needs, nor keep a paired
// device's browser out: connections whose first head has not been admitted wait as the session
// port's do (ListenerAdmission: per address, per IPv6 /64 and in all, each a fair turn before it
// may be closed for room), in which addresses that sent a valid token here, or that a device
// proved itself from on the session port, go first; a head refused for its token or as a broken
// request marks its address as a fault; while fewer than 64 descriptors are free, a connection is
// accepted and closed at once; and at most `maxConnections` relayed connections are open at once.
// Refused and closed connections are logged by cause, at most a line a minute each.
//
// Threads: the relay owns the queue "zelto.relay", which runs the listener, every relayed
// connection (its sockets, timers and splices) and their count: a request is accepted, checked,
// connected to its backend and piped on that one thread, with no hand-over between threads. The
// token check reads a token set made from the trust store's published snapshot, made again only
// when the store publishes a new one; the allowlist provider is called there too. The connections'
// time limits are kept by one sweep timer that runs while any limit does: a request arms no timer.
// `start` and `stopListening` wait on that queue, so the listener is open (or closed) when they
// return; they come from the main thread or the server's queue.
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "host/base/ListenerAdmission.h"
#include "host/base/Log.h"
#include "host/base/RecentAddresses.h"
#include "host/base/SerialQueue.h"
#include "host/base/TcpListener.h"
#include "host/base/TrustStore.h"
#include "host/base/WaitingRoom.h"
#include "host/services/relay/HTTPRelay.h"
#include "host/services/relay/RelayConnection.h"

namespace zelto {

class LoopbackHTTPRelay final : public HTTPRelay,
                                public std::enable_shared_from_this<LoopbackHTTPRelay> {
public:
    using AllowedPorts = std::function<std::set<std::uint16_t>()>;

    // Connections whose first head is not yet admitted; the room is no larger than a
    // kDescriptorShare-th of the descriptors the process may open.
    static constexpr WaitingRoom::Limits kAdmission{
        .perAddress = 16, .perNetwork = 256, .total = 1024};
    static constexpr std::size_t kDescriptorShare = 8;
    // Addresses that sent a valid token, remembered this long (at most kTokenSenders of them).
    static constexpr std::chrono::hours kTokenSenderKept{24};
    static constexpr std::size_t kTokenSenders = 256;
    // Descriptors kept free for the rest of the host.
    static constexpr std::size_t kDescriptorReserve = 64;

    struct Options {
        // 0 binds an ephemeral port (see boundPort).
        std::uint16_t port = kPort;
        std::size_t maxConnections = 2048;
        WaitingRoom::Limits admission = kAdmission;
        std::size_t descriptorReserve = kDescriptorReserve;
        RelayConnection::Limits limits{};
    };

    LoopbackHTTPRelay(std::shared_ptr<TrustStore> trustStore, AllowedPorts allowedPorts,
                      Options options);
    ~LoopbackHTTPRelay() override;

    void start() override;
    void stopListening() override;

    // The port the current listener is bound to, if it listens.
    std::optional<std::uint16_t> boundPort();
    // Relayed connections open now.
    std::size_t openConnections();

private:
    void openListener();
    void closeListener();
    // `remote`: the peer's address as accept gave it.
    void accept(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& remote);
    // Runs the sweep after sweepInterval_ unless it is already due to run.
    void armSweep();
    // Ends the connections whose time limit has passed; runs again while any limit runs.
    void sweep();

    const Options options_;
    const std::shared_ptr<TrustStore> trustStore_;
    // Shared by every connection (its token set is made and read on the queue only).
    const std::shared_ptr<const RelayAccess> access_;
    // How late a time limit may be enforced: a tenth of a second, or less for short limits.
    const std::chrono::milliseconds sweepInterval_;
    // Queue only.
    std::shared_ptr<TcpListener> listener_;
    std::map<const RelayConnection*, std::shared_ptr<RelayConnection>> active_;
    RecentAddresses tokenSenders_{kTokenSenders, kTokenSenderKept};
    ListenerAdmission admission_;
    // Made on the queue, and destroyed there before the queue's io_context goes.
    std::optional<asio::steady_timer> sweepTimer_;
    bool sweepArmed_ = false;
    // Declared last, so its thread stops before the state above goes away.
    SerialQueue queue_{"zelto.relay"};
};

} // namespace zelto
