/*
 * Listens on a loopback port the system picks and, for each connect, dials it with a TestClient
 * and wraps the socket accepted for that client in a ClientConnection, which a new ClientSession
 * uses as its transport. Each peer made is kept without its client, so the destructor can close
 * its session and wait until "closed" is recorded. hello, pair and authenticate build on one
 * another: each runs the step before it, then reads the replies it expects, and returns nullopt on
 * any missing or unexpected message.
 */
#include "tests/host/runtime/ConnectionHarness.h"

#include <asio/ip/v6_only.hpp>

#include "kit/protocol/WireProtocol.h"
#include "tests/support/LoopbackPair.h"

namespace zelto::test {

ConnectionHarness::ConnectionHarness(FakeServiceBundle& bundle, const std::string& listenAddress)
    : bundle_(bundle), acceptor_(context_) {
    const asio::ip::tcp::endpoint at(asio::ip::make_address(listenAddress), 0);
    acceptor_.open(at.protocol());
    // With v6_only off, an IPv6 listener also accepts IPv4 connections.
    if (at.address().is_v6())
        acceptor_.set_option(asio::ip::v6_only(false));
    acceptor_.bind(at);
    acceptor_.listen();
}

ConnectionHarness::~ConnectionHarness() {
    for (auto& peer : made_) {
        peer.session->close();
        // Blocks until this session's onClose has been recorded, so the sessions are closed one at
        // a time.
        peer.events->waitFor("closed");
    }
}

Peer ConnectionHarness::connect(bool start) {
    auto port = acceptor_.local_endpoint().port();
    auto address = acceptor_.local_endpoint().address();
    // A client can't dial an unspecified address, so it dials IPv4 loopback instead; that works
    // only because v6_only was turned off.
    if (address.is_v6() && address.to_v6().is_unspecified())
        address = asio::ip::make_address("127.0.0.1");
    Peer peer;
    peer.client = std::make_unique<TestClient>(asio::ip::tcp::endpoint(address, port));
    // acceptFrom is given the client's local endpoint so it can match the accepted socket to this
    // client.
    auto accepted = acceptFrom(acceptor_, peer.client->localEndpoint());
    peer.events = std::make_shared<CallRecorder>();
    ClientSession::Events events{
        .onClose = [events = peer.events](const auto&) { events->record("closed"); },
        .onAuthenticated = [events =
                                peer.events](const auto&) { events->record("authenticated"); }};
    peer.session = ClientSession::create(
        [&](std::weak_ptr<FrameHandler> handler) {
            peer.connection = ClientConnection::create(std::move(accepted), std::move(handler));
            return std::static_pointer_cast<ClientTransport>(peer.connection);
        },
        bundle_.services, std::move(events), options.value_or(ClientSession::Options{}));
    if (start)
        peer.session->start();
    // The kept copy has a null client: the caller gets the TestClient's unique_ptr, and the
    // harness holds only the shared handles.
    made_.push_back(Peer{nullptr, peer.session, peer.connection, peer.events});
    return peer;
}

DeviceInfo ConnectionHarness::device(const std::string& name) {
    // The id is static and random, so every device made in a test run shares one device id,
    // whatever its name.
    static const Uuid id = Uuid::random();
    return DeviceInfo{name, "iPad14,1", "17.4", id};
}

std::optional<HelloAck> ConnectionHarness::hello(Peer& peer, const DeviceInfo& device,
                                                 std::optional<Bytes> proof,
                                                 std::uint32_t version) {
    peer->sendControl(ControlMessage::Hello{Hello{version, device, std::move(proof)}});
    auto ack = peer->readControl();
    if (!ack || !ack->is<ControlMessage::HelloAck>())
        return std::nullopt;
    return ack->as<ControlMessage::HelloAck>()->payload;
}

std::optional<Bytes> ConnectionHarness::pair(Peer& peer, const DeviceInfo& device) {
    auto ack = hello(peer, device);
    if (!ack)
        return std::nullopt;
    peer->sendControl(ControlMessage::PairRequest{
        PairRequest{Pairing::pinProof(bundle_.pairing->pin(), ack->nonce)}});
    auto response = peer->readControl();
    if (!response || !response->is<ControlMessage::PairResponse>())
        return std::nullopt;
    const auto& result = response->as<ControlMessage::PairResponse>()->payload;
    if (!result.success || !result.token)
        return std::nullopt;
    auto confirm = peer->readControl();
    if (!confirm || !confirm->is<ControlMessage::HelloAck>() ||
        !confirm->as<ControlMessage::HelloAck>()->payload.authenticated)
        return std::nullopt;
    return result.token;
}

std::optional<Bytes> ConnectionHarness::authenticate(Peer& peer, const DeviceInfo& device) {
    auto token = pair(peer, device);
    if (!token)
        return std::nullopt;
    // The four pushes may come in any order, and other messages are skipped; the loop ends once
    // each kind has been seen and fails on any empty read.
    bool state = false, network = false, agents = false, services = false;
    while (!(state && network && agents && services)) {
        auto m = peer->readControl();
        if (!m)
            return std::nullopt;
        state |= m->is<ControlMessage::HostState>();
        network |= m->is<ControlMessage::NetworkStatus>();
        agents |= m->is<ControlMessage::AgentList>();
        services |= m->is<ControlMessage::ServiceList>();
    }
    return token;
}

} // namespace zelto::test
