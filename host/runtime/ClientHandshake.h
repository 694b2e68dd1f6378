#pragma once
// The handshake of one client connection as a state machine with no socket: control messages in,
// replies and what the connection must do next out. It decides hello (protocol version, token
// proof, the nonce for the next attempt), pairRequest (the PIN proof, the lockout), the attempt
// limit and the order of the steps; the session only sends the replies and acts on the outcome.
//
//   awaitingHello -- hello -->  nonceSent  (helloAck false with a fresh nonce)
//   nonceSent     -- hello with the token proof of that device -->  authenticated
//   nonceSent     -- pairRequest with the PIN proof -->  authenticated  (pairResponse true)
//   nonceSent     -- pairRequest with the PIN proof, not saved -->  ended  (pairResponse false,
//                                                                      error "auth.notSaved")
//   any           -- wrong version, out of order, too many attempts, bye, other -->  ended
//   any           -- a step fails on the host -->  ended  (error "auth.required")
//
// What the handshake needs to know about the host (which device a token proof names, one whole PIN
// attempt, recording a new device, the host's own device record, fresh nonces) comes through
// `HandshakeAuthority`, so a table of message sequences can run against a fake one.
//
// The client hears only codes and messages chosen here, never an exception's text: a pairing the
// host cannot save is "auth.notSaved" with a fixed message, and any other failure of the host in a
// step (a store, a queue, the system) ends the handshake with "auth.required" / "not
// authenticated", which is true of the connection. The reason goes to the log, escaped.
//
// Threads: not thread-safe; the session calls it on its connection's queue. The authority's calls
// may wait on the trust store's and the pairing state's queues (leaf waits).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/base/TrustedDevice.h"
#include "kit/base/Bytes.h"
#include "kit/models/Devices.h"
#include "kit/protocol/ControlMessage.h"

namespace zelto {

class HandshakeAuthority {
public:
    enum class PinAttempt { lockedOut, accepted, rejected };

    virtual ~HandshakeAuthority() = default;
    // The trusted device whose token makes `proof` over `nonce`, if any.
    virtual std::optional<TrustedDevice> deviceForTokenProof(ByteView proof, ByteView nonce) = 0;
    // One whole PIN attempt from `address` (the client's, without its port): the lockout check,
    // the proof check and the record of the outcome. Refusals while locked out are logged here,
    // counted across connections.
    virtual PinAttempt attemptPIN(ByteView proof, ByteView nonce, const std::string& address) = 0;
    // Trusts `device` (a PIN was just proven) and returns its new token. Throws
    // TrustStore::WriteError, whose what() says why, when the pairing cannot be saved; nothing of
    // it is kept then.
    virtual Bytes trustDevice(const DeviceInfo& device) = 0;
    // The host as announced in every helloAck.
    virtual DeviceInfo hostDevice() = 0;
    virtual Bytes newNonce() = 0;
};

// The device whose proof verified, and the token it proved: for a pairing the token just issued.
// What a hello named is only a claim; this is what the connection's rights follow.
struct ProvenDevice {
    Uuid deviceID;
    std::string tokenBase64;

    friend bool operator==(const ProvenDevice&, const ProvenDevice&) = default;
};

class ClientHandshake {
public:
    enum class State { awaitingHello, nonceSent, authenticated, ended };
    enum class Outcome {
        carryOn,       // wait for the next message
        close,         // send the replies, then close
        closeSoon,     // send the replies, act on nothing more, close after kLockoutCloseDelay
        authenticated, // send the replies; the client is authenticated
    };
    struct Step {
        std::vector<ControlMessage> replies;
        Outcome outcome = Outcome::carryOn;
        // A proof failed or the protocol was broken: the peer's address is to be marked.
        bool fault = false;
    };

    // Failed hellos and wrong PINs after which the connection closes.
    static constexpr int kMaxAuthAttempts = 5;
    static constexpr std::chrono::milliseconds kLockoutCloseDelay{200};
    // Device names in log lines before authentication are cut to this many bytes.
    static constexpr std::size_t kLoggedNameLimit = 256;

    // `peerText` (address and port) names the client in log lines; `peerHost` (the address alone)
    // is where its PIN attempts come from.
    ClientHandshake(HandshakeAuthority& authority, std::string peerText, std::string peerHost = {});

    // One control message received before authentication. Once authenticated or ended, nothing
    // more is decided here (the result is an empty step).
    Step handle(const ControlMessage& message);

    State state() const { return state_; }
    // The device of the last accepted hello.
    const std::optional<DeviceInfo>& clientDevice() const { return clientDevice_; }
    // Once authenticated: the device that proved itself; nothing before.
    const std::optional<ProvenDevice>& provenDevice() const { return provenDevice_; }
    const Bytes& nonce() const { return nonce_; }
    int attempts() const { return attempts_; }

    // `name` cut to kLoggedNameLimit bytes (never inside a UTF-8 sequence) and escaped.
    static std::string loggedName(const std::string& name);

private:
    // `handle` without its guard against the host's own failures.
    Step decide(const ControlMessage& message);
    Step helloStep(const Hello& hello);
    Step pairStep(const PairRequest& request);
    // `paired`: the device has just paired, which "paired + connected" tells a person; the
    // authentication line then stays in the journal.
    Step authenticate(Step step, bool paired);
    Step end(ControlMessage reply, Outcome outcome = Outcome::close);

    HandshakeAuthority& authority_;
    const std::string peerText_;
    const std::string peerHost_;
    State state_ = State::awaitingHello;
    Bytes nonce_;
    std::optional<DeviceInfo> clientDevice_;
    std::optional<ProvenDevice> provenDevice_;
    int attempts_ = 0;
};

} // namespace zelto
