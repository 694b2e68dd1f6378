#pragma once
// The host's end of one client's TCP connection: the read loop that cuts the byte stream into
// frames, the handshake (hello, nonce, token or PIN proof), the dispatch of an authenticated
// client's control messages and input events to the services, and the one send path every reply,
// push and media frame takes. It is the only real StreamOutputSink: services hold it weakly and
// send through it.
//
// Threads: each connection owns a serial queue ("zelto.conn"); every field lives on it, and the
// socket's completions run on it. The public calls may come from any thread:
//   - start, close, rawSend, send, sendFrame, sendVideo and setVideoUDPPort only queue work and
//     return at once; frames leave in the order of the calls made from one thread. A frame sent
//     from the connection's own queue goes onto the write queue at once, so everything the
//     connection sent before it tears down is handed to TCP ahead of the close;
//   - summary, displayDescription and isBackpressured wait for the queue, so they are called
//     from other queues only (the server's queue, a file sender's queue).
// From its queue the connection waits only on leaf queues (a stream session's content rectangle,
// the pairing state, the trust store, the scanner, the extras store, the catalog). Password checks
// and user lists run on a second, per-connection queue, one at a time.
//
// Lifetime: made by `create`, held by the connection server until `onClose`. Completions and
// service callbacks hold it weakly; a queued send holds it until it has run. When the last owner
// lets go, the sockets are closed on the connection's own queue (never touched from another
// thread), and the object is then deleted on a shared clean-up thread that joins its queue.
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "host/base/SerialQueue.h"
#include "host/media/InputInjector.h"
#include "host/media/StreamOutputSink.h"
#include "host/runtime/HostServices.h"
#include "kit/base/Date.h"
#include "kit/models/Devices.h"
#include "kit/protocol/ControlMessage.h"
#include "kit/protocol/Deframer.h"
#include "kit/protocol/Frame.h"
#include "kit/protocol/InputEvent.h"

namespace zelto {

class TrustStore;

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

class ClientConnection final : public StreamOutputSink,
                               public std::enable_shared_from_this<ClientConnection> {
public:
    using Callback = std::function<void(const std::shared_ptr<ClientConnection>&)>;

    // Droppable frames are discarded while more than this many bytes wait unsent.
    static constexpr std::int64_t kDroppableThreshold = kBackpressureThreshold;
    // A client with more than this many bytes waiting unsent is closed as too far behind.
    static constexpr std::int64_t kMaxBacklog = 64 * 1024 * 1024;
    // Before authentication, a control frame with a larger payload closes the connection.
    static constexpr std::uint32_t kMaxPreAuthControlPayload = 64 * 1024;
    // The most streams one client may run at once.
    static constexpr std::size_t kMaxStreams = 8;
    // Failed hellos and wrong PINs after which the connection closes.
    static constexpr std::int64_t kMaxAuthAttempts = 5;
    static constexpr std::chrono::milliseconds kLockoutCloseDelay{200};
    static constexpr std::chrono::milliseconds kUnlockAfterSwitchDelay{800};
    // How long a closing connection may take to hand its last frames to the peer.
    static constexpr std::chrono::seconds kCloseGrace{5};
    static constexpr std::size_t kReadSize = 512 * 1024;

    // Takes over an accepted TCP connection (from any io_context; it is moved onto the
    // connection's own queue). Starts nothing.
    static std::shared_ptr<ClientConnection> create(asio::ip::tcp::socket connection,
                                                    std::shared_ptr<HostServices> services);

    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    // Set by the server before start(). `onClose` runs once, at the end of the teardown;
    // `onAuthenticated` when the handshake succeeds. Both run on the connection's queue.
    Callback onClose;
    Callback onAuthenticated;

    // Arms the first read.
    void start();
    // Sends `bye` and tears down; the bye is handed to TCP before the connection closes.
    void close();
    ClientSummary summary();
    // "name (host)", the name or the host alone, or "connecting…".
    std::string displayDescription();

    // The send side.
    void send(const ControlMessage& message) override;
    void sendFrame(FrameType type, Bytes payload, bool droppable) override;
    void sendVideo(VideoPacket packet, bool droppable) override;
    bool isBackpressured() override;
    // One encoded frame onto the TCP write queue (the rule for droppable frames applies).
    void rawSend(Bytes frame, bool droppable);
    // Opens the UDP video side channel to the client's address at `port`, or closes it (0).
    void setVideoUDPPort(std::uint16_t port);

    // The host's identity as announced in every helloAck.
    static DeviceInfo hostDeviceInfo(TrustStore& trustStore, const HostIdentity* identity);
    // The host's persistent device UUID, made and stored on first use.
    static Uuid hostID(TrustStore& trustStore);
    // The point of a client's normalised coordinates in a content rectangle; nothing when the
    // rectangle is empty. Not clamped: coordinates outside 0...1 map outside the rectangle.
    static std::optional<Point> mapPoint(const Rect& contentRect, float x, float y);

    // For tests: holds back (true) or releases (false) the socket writes, so bytes pile up as
    // outstanding exactly as they would behind a slow client.
    void setWritesPausedForTesting(bool paused);
    std::int64_t outstandingBytesForTesting();

private:
    enum class AuthState { awaitingHello, nonceSent, authenticated };

    ClientConnection(asio::ip::tcp::socket connection, std::shared_ptr<HostServices> services);
    ~ClientConnection() override;
    // The shared_ptr deleter: closes the sockets on the queue, then deletes off it.
    static void destroy(ClientConnection* connection);

    // Transport (queue only).
    void armRead();
    void onRead(std::error_code ec, std::size_t length);
    void handle(Frame& frame);
    // Before authentication a control frame larger than kMaxPreAuthControlPayload closes the
    // connection; true when this one did.
    bool refusedBeforeAuth(FrameType type, std::size_t payloadLength);
    void enqueueFrame(Bytes frame, bool droppable);
    void pumpWrites();
    void onWritten(std::error_code ec);
    void sendVideoNow(VideoPacket packet, bool droppable);
    void openVideoChannel(std::uint16_t port);
    void closeVideoChannel();
    void teardown();
    // Queues `message` for TCP, then tears down.
    void sendFinalAndClose(const ControlMessage& message);
    void closeTransport();
    void finishWrites();
    void closeSocket();

    // Handshake (queue only).
    void handlePreAuth(const ControlMessage& message);
    void helloStep(const Hello& hello);
    void pairStep(const PairRequest& request);
    void becomeAuthenticated();
    DeviceInfo hostDeviceInfo();

    // Authenticated dispatch (queue only).
    void handleAuthenticated(const ControlMessage& message);
    void handleInput(const InputEvent& event);
    std::optional<Point> mapPoint(std::uint32_t streamID, float x, float y);
    bool requireAccessibility();
    void startStream(const StartStream& request);
    StreamSession* session(std::uint32_t streamID);
    FileBrowser& browser();
    void handleRequestUserList();
    void handleSwitchUser(const SwitchUserRequest& request);
    void handleUnlockSession(const std::string& password);
    void handleVerifyCredentials(const CredentialCheck& check);
    SerialQueue& userWork();

    std::weak_ptr<StreamOutputSink> weakSink() { return weak_from_this(); }
    std::string deviceName() const;

    // Declared first, destroyed last: everything below is touched only on this queue.
    SerialQueue queue_;
    const std::shared_ptr<HostServices> services_;

    asio::ip::tcp::socket connection_;
    std::optional<asio::ip::tcp::endpoint> peer_;
    std::string peerHost_; // address without port, IPv4-mapped shown as IPv4
    std::string peerText_; // address and port, for log lines
    std::optional<asio::ip::udp::socket> udpVideo_;
    std::uint32_t udpFrameCounter_ = 0;

    Deframer deframer_;
    Bytes readBuffer_;
    AuthState authState_ = AuthState::awaitingHello;
    Bytes nonce_;
    std::optional<DeviceInfo> clientDevice_;
    std::int64_t authAttempts_ = 0;
    std::map<std::uint32_t, std::shared_ptr<StreamSession>> streams_;
    std::shared_ptr<FileTransfer> files_;
    std::shared_ptr<FileBrowser> browser_;
    bool sentAccessibilityError_ = false;
    bool closing_ = false; // a delayed teardown is coming: nothing more is handled
    bool closed_ = false;  // torn down; never cleared
    const Date connectedAt_;
    std::optional<Date> lastProbeAt_;
    std::int64_t outstandingBytes_ = 0;
    std::optional<std::uint32_t> lastInputStreamID_;

    // The write queue: frames handed to TCP and not yet written; at most one write in flight.
    std::deque<Bytes> writeQueue_;
    std::size_t framesInFlight_ = 0;
    bool writing_ = false;
    bool writesPaused_ = false;
    bool readArmed_ = false;
    bool readEnded_ = false;
    bool abortTransport_ = false;
    QueueTimer closeGraceTimer_;

    std::unique_ptr<SerialQueue> userWork_; // made on first use
};

} // namespace zelto
