#pragma once
// Real client connections over loopback for the connection tests: a listener on port 0, a raw
// TestClient on one end and a started ClientSession over a ClientConnection (made from the
// accepted socket, services from a FakeServiceBundle) on the other, with its onClose /
// onAuthenticated recorded.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/runtime/ClientConnection.h"
#include "host/runtime/ClientSession.h"
#include "kit/auth/Pairing.h"
#include "kit/protocol/WireProtocol.h"
#include "tests/support/CallRecorder.h"
#include "tests/support/FakeServiceBundle.h"
#include "tests/support/TestClient.h"

namespace zelto::test {

struct Peer {
    std::unique_ptr<TestClient> client;
    std::shared_ptr<ClientSession> session;
    // The session's transport.
    std::shared_ptr<ClientConnection> connection;
    // "authenticated" and "closed", as the connection reported them.
    std::shared_ptr<CallRecorder> events;

    TestClient& operator*() { return *client; }
    TestClient* operator->() { return client.get(); }
};

class ConnectionHarness {
public:
    explicit ConnectionHarness(FakeServiceBundle& bundle,
                               const std::string& listenAddress = "127.0.0.1");
    // Closes every connection still open and waits for its onClose.
    ~ConnectionHarness();

    Peer connect(bool start = true);
    // The deadlines of the connections made from now on; the host's own unless set.
    std::optional<ClientSession::Options> options;

    static DeviceInfo device(const std::string& name = "iPad");
    // hello → helloAck(false); returns the ack.
    static std::optional<HelloAck> hello(Peer& peer, const DeviceInfo& device,
                                         std::optional<Bytes> proof = std::nullopt,
                                         std::uint32_t version = WireProtocol::kVersion);
    // Pairs with the current PIN and returns the issued token; reads pairResponse and helloAck
    // true (and nothing else).
    std::optional<Bytes> pair(Peer& peer, const DeviceInfo& device);
    // Pairs and reads the four pushes (serviceList, hostState, networkStatus, agentList).
    std::optional<Bytes> authenticate(Peer& peer,
                                      const DeviceInfo& device = ConnectionHarness::device());

private:
    FakeServiceBundle& bundle_;
    asio::io_context context_;
    asio::ip::tcp::acceptor acceptor_;
    std::vector<Peer> made_;
};

} // namespace zelto::test
