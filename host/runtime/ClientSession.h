#pragma once
// What one client's connection means to the host: the deadlines it has to say hello and to
// authenticate, the handshake (ClientHandshake, deciding with HostHandshakeAuthority) until it
// authenticates, then the dispatcher (ClientDispatcher), and the summary the menu shows. Its
// transport (ClientConnection) hands it every whole frame; it answers through the transport, and
// is the ClientLink its dispatcher reaches the client through.
//
// A control message's way: the transport cuts its frame and hands it here; it is decoded here and
// given to the handshake or the dispatcher, whose replies go back out through the transport.
//
// Threads: the session lives on its transport's queue: frames, deadlines, the handshake and the
// dispatcher all run there. The public calls may come from any thread and never wait on it:
// start, close and evict only queue work; summary, displayDescription, provenDevice and faulted
// read a snapshot it publishes. From the queue it waits only on service queues (the pairing state,
// the trust store, and whatever the dispatcher's services wait on).
//
// Lifetime: made by `create`, held by the connection server until its `onClose`. It holds its
// transport; the transport, timers and service callbacks hold it weakly. It is deleted on a shared
// clean-up thread, after which the transport, once nothing else holds it, closes its socket.
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/base/Guarded.h"
#include "host/base/SerialQueue.h"
#include "host/runtime/ClientHandshake.h"
#include "host/runtime/ClientLink.h"
#include "host/runtime/ClientTransport.h"
#include "kit/base/Date.h"
#include "kit/base/Uuid.h"

namespace zelto {

class ClientDispatcher;
class HostServices;

// The menu's view of one connection.
struct ClientSummary {
    // The client's device name, or "connecting…" before an accepted hello.
    std::string name;
    // The client's address without the port (IPv4-mapped addresses as plain IPv4), or empty.
    std::string endpoint;
    Date since;
    std::optional<Date> lastProbe = std::nullopt;

    friend bool operator==(const ClientSummary&, const ClientSummary&) = default;
};

class ClientSession final : public FrameHandler,
                            public ClientLink,
                            public std::enable_shared_from_this<ClientSession> {
public:
    using Callback = std::function<void(const std::shared_ptr<ClientSession>&)>;
    // Makes the transport, given the handler it is to hand its frames to.
    using TransportMaker =
        std::function<std::shared_ptr<ClientTransport>(std::weak_ptr<FrameHandler>)>;

    // A connection that has not sent a complete hello this long after it started is closed.
    static constexpr std::chrono::seconds kHelloTimeout{10};
    // A connection not authenticated this long after it started is closed.
    static constexpr std::chrono::seconds kHandshakeTimeout{120};

    struct Options {
        SerialQueue::Duration helloTimeout = kHelloTimeout;
        SerialQueue::Duration handshakeTimeout = kHandshakeTimeout;
    };

    // What the owner hears of the session's life, each on the transport's queue; any may be
    // empty. `onClose` runs once, when the transport has ended; `onHello` once, when the first
    // complete hello has been taken; `onAuthenticated` when the handshake succeeds.
    struct Events {
        Callback onClose = nullptr;
        Callback onHello = nullptr;
        Callback onAuthenticated = nullptr;
    };

    // A session over an accepted TCP connection (its transport a ClientConnection). Starts
    // nothing.
    static std::shared_ptr<ClientSession> create(asio::ip::tcp::socket connection,
                                                 std::shared_ptr<HostServices> services,
                                                 Events events, Options options);
    static std::shared_ptr<ClientSession>
    create(asio::ip::tcp::socket connection, std::shared_ptr<HostServices> services, Events events);
    // A session over the transport `makeTransport` makes. Starts nothing.
    static std::shared_ptr<ClientSession> create(const TransportMaker& makeTransport,
                                                 std::shared_ptr<HostServices> services,
                                                 Events events, Options options);

    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;

    // Arms the deadlines and the first read.
    void start();
    // Sends `bye` and ends; the bye is handed to TCP before the connection closes.
    void close();
    // Closes at once, without a word and without waiting for the peer, unless it has
    // authenticated meanwhile: room for a newcomer is made by closing a connection still waiting
    // to authenticate.
    void evict();

    // Queues one control message, or one frame already encoded, for the client (never dropped).
    void send(const ControlMessage& message) override;
    void rawSend(Bytes frame);

    ClientSummary summary();
    // "name (host)", the name or the host alone, or "connecting…".
    std::string displayDescription();
    // The device whose proof authenticated the connection, with the token it proved; nothing
    // before. What a hello named before the proof earns nothing (anyone can name a paired device).
    std::optional<ProvenDevice> provenDevice();
    // Whether the peer failed a proof or broke the protocol before authenticating (its address
    // is then marked by admission when it closes unproven).
    bool faulted() const { return faulted_.load(std::memory_order_relaxed); }
    // The client's address without the port (IPv4-mapped shown as IPv4), or empty.
    const std::string& peerHost() const { return transport_->peerHost(); }
    // The transport, held weakly: it outlives the session until its last frames have been handed
    // to TCP and its socket is closed, so its expiry says the connection is wholly gone.
    std::weak_ptr<const void> transportLife() const { return transport_; }

private:
    ClientSession(std::shared_ptr<HostServices> services, Events events, Options options);
    ~ClientSession() override;

    // FrameHandler: every frame the transport has read, and its end.
    void handleFrame(Frame& frame) override;
    void transportEnded() override;

    // ClientLink: what the dispatcher asks of the client (and `send` above).
    std::weak_ptr<StreamOutputSink> sink() override;
    void after(SerialQueue::Duration delay, std::function<void()> work) override;
    void end() override;
    void noteProbe() override;
    void setVideoUDPPort(std::uint16_t port) override;

    // The hello deadline at the start; the handshake's once the hello is in.
    void armDeadlines();
    void armHandshakeDeadline();
    void handleControl(const ControlMessage& message);
    void becomeAuthenticated();
    bool isAuthenticated() const { return dispatcher_ != nullptr; }
    void publishName(const std::string& name);
    std::string publishedName() const;

    const std::shared_ptr<HostServices> services_;
    const Events events_;
    const Options options_;
    std::shared_ptr<ClientTransport> transport_; // set once by create

    // Everything below is touched only on the transport's queue.
    // Made with the first control message.
    std::unique_ptr<HandshakeAuthority> authority_;
    std::unique_ptr<ClientHandshake> handshake_;
    std::unique_ptr<ClientDispatcher> dispatcher_; // made at authentication
    QueueTimer helloDeadline_;
    QueueTimer handshakeDeadline_;
    bool saidHello_ = false;
    std::chrono::steady_clock::time_point startedAt_;
    bool ended_ = false;
    const Date connectedAt_;

    // What summary, displayDescription and provenDevice read from other threads.
    mutable Mutex snapshotMutex_;
    std::string publishedName_ ZELTO_GUARDED_BY(snapshotMutex_);
    std::optional<Date> lastProbeAt_ ZELTO_GUARDED_BY(snapshotMutex_);
    std::optional<ProvenDevice> publishedDevice_ ZELTO_GUARDED_BY(snapshotMutex_);
    std::atomic<bool> faulted_{false};
};

} // namespace zelto
