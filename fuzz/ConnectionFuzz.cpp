// Drives a byte stream through one real client connection over loopback, against the fake
// services: the handshake first, or — when the first byte is odd — the dispatcher, after this
// harness has authenticated with the token of a paired device. The rest of the input is sent as
// it is, the sending side is then closed, and the host must answer only with frames a client can
// read (every control frame decodes, no frame type a host never sends) and then close the
// connection in good time.
#include <fcntl.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "host/base/Log.h"
#include "host/runtime/ClientSession.h"
#include "kit/auth/Pairing.h"
#include "kit/protocol/ControlCoder.h"
#include "kit/protocol/WireProtocol.h"
#include "tests/support/CallRecorder.h"
#include "tests/support/FakeServiceBundle.h"
#include "tests/support/TestClient.h"

using namespace zelto;
using namespace zelto::test;

namespace {

constexpr std::chrono::milliseconds kCloseLimit{10000};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "ConnectionFuzz: %s\n", what);
    std::abort();
}

// What lives for the whole run: the listener, the fake services and one paired device. Making the
// services anew for every input would cost more than the input itself (a trust store written to
// disk, a dozen queues); what an input leaves in them is small and mostly recorded calls.
struct Fixture {
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor{
        context, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    FakeServiceBundle bundle;
    DeviceInfo device{"fuzz", "iPad14,1", "17.4", Uuid::random()};
    Bytes token = bundle.trustStore->addDevice(device.deviceID, device.name);
};

Fixture& fixture() {
    static Fixture* made = new Fixture;
    return *made;
}

// hello, helloAck(false) with a nonce, hello with the token proof, helloAck(true).
void authenticate(TestClient& client, const DeviceInfo& device, const Bytes& token) {
    client.sendControl(ControlMessage::Hello{Hello{WireProtocol::kVersion, device, std::nullopt}});
    auto ack = client.readUntil<ControlMessage::HelloAck>(kCloseLimit);
    if (!ack)
        fail("no helloAck to the first hello");
    client.sendControl(ControlMessage::Hello{
        Hello{WireProtocol::kVersion, device, Pairing::tokenProof(token, ack->payload.nonce)}});
    auto confirmed = client.readUntil<ControlMessage::HelloAck>(kCloseLimit);
    if (!confirmed || !confirmed->payload.authenticated)
        fail("the paired device's token proof was not accepted");
}

void checkSentByHost(const Frame& frame) {
    switch (frame.type) {
    case FrameType::control:
        try {
            const ControlMessage m = ControlCoder::decode(frame.payload);
            if (m.direction() == ControlMessage::Direction::clientToHost)
                fail("the host sent a message only a client sends");
        } catch (const DecodeError&) {
            fail("the host sent a control frame a client cannot decode");
        }
        return;
    case FrameType::ping:
    case FrameType::input:
        fail("the host sent a frame type only a client sends");
    default:
        return;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The host's log lines would drown the fuzzer's own report.
    Log::setSink(nullptr);
    Log::setStandardErrorFd(open("/dev/null", O_WRONLY | O_CLOEXEC));
    fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const bool authenticateFirst = data[0] & 1;
    const ByteView stream(data + 1, size - 1);

    auto& f = fixture();
    // Failed PIN attempts of earlier inputs are long forgotten: every input meets the pairing
    // state without a lockout.
    f.bundle.clock->advance(std::chrono::hours(1));
    TestClient client(f.acceptor.local_endpoint());
    asio::ip::tcp::socket accepted(f.context);
    f.acceptor.accept(accepted);
    auto events = std::make_shared<CallRecorder>();
    auto connection =
        ClientSession::create(std::move(accepted), f.bundle.services,
                              {.onClose = [events](const auto&) { events->record("closed"); }});
    connection->start();

    if (authenticateFirst)
        authenticate(client, f.device, f.token);
    if (!stream.empty())
        client.sendBytes(stream);
    client.shutdownSend();

    std::vector<Frame> frames;
    if (!client.waitForClose(kCloseLimit, &frames))
        fail("the host kept the connection open after the client ended its stream");
    for (const auto& frame : frames)
        checkSentByHost(frame);
    connection->close();
    if (!events->waitFor("closed", kCloseLimit))
        fail("the connection never reported its close");
    connection.reset();
    return 0;
}
