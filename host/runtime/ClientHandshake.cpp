#include "host/runtime/ClientHandshake.h"

#include <exception>

#include "host/base/Log.h"
#include "host/base/TrustStore.h"
#include "kit/base/Base64.h"
#include "kit/protocol/WireProtocol.h"

namespace zelto {

ClientHandshake::ClientHandshake(HandshakeAuthority& authority, std::string peerText,
                                 std::string peerHost)
    : authority_(authority), peerText_(std::move(peerText)), peerHost_(std::move(peerHost)) {}

std::string ClientHandshake::loggedName(const std::string& name) {
    if (name.size() <= kLoggedNameLimit)
        return Log::escape(name);
    std::size_t cut = kLoggedNameLimit;
    // Back off continuation bytes, so the cut never splits a character.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    return Log::escape(std::string_view(name).substr(0, cut)) + "…";
}

ClientHandshake::Step ClientHandshake::handle(const ControlMessage& message) {
    if (state_ == State::authenticated || state_ == State::ended)
        return {};
    try {
        return decide(message);
    } catch (const std::exception& e) {
        // The host failed, not the peer: its text may name files, users or system errors, and
        // stays in the log.
        Log::auth.event("REJECT: the handshake of " + peerText_ +
                        " failed on the host: " + Log::escape(e.what()));
        Step failed = end(ControlMessage::error("auth.required", "not authenticated"));
        failed.fault = false;
        return failed;
    }
}

ClientHandshake::Step ClientHandshake::decide(const ControlMessage& message) {
    if (const auto* hello = message.as<ControlMessage::Hello>())
        return helloStep(hello->payload);
    if (const auto* pair = message.as<ControlMessage::PairRequest>())
        return pairStep(pair->payload);
    if (message.is<ControlMessage::Bye>()) {
        state_ = State::ended;
        return Step{{}, Outcome::close};
    }
    return end(ControlMessage::error("auth.required", "not authenticated"));
}

ClientHandshake::Step ClientHandshake::end(ControlMessage reply, Outcome outcome) {
    state_ = State::ended;
    Step step;
    step.replies.push_back(std::move(reply));
    step.outcome = outcome;
    step.fault = true;
    return step;
}

ClientHandshake::Step ClientHandshake::helloStep(const Hello& hello) {
    const auto version = std::to_string(hello.protocolVersion);
    const auto host = std::to_string(WireProtocol::kVersion);
    Log::auth.trace("hello: device=" + loggedName(hello.device.name) + " clientProto=v" + version +
                    " hostProto=v" + host + " authProof=" + (hello.authProof ? "true" : "false"));
    if (hello.protocolVersion != WireProtocol::kVersion) {
        Log::auth.event("REJECT: protocol mismatch (client v" + version + " != host v" + host +
                        ") — client needs a rebuild");
        return end(ControlMessage::error("proto.version", "host speaks protocol " + host));
    }
    clientDevice_ = hello.device;

    bool failedProof = false;
    if (state_ == State::nonceSent && hello.authProof) {
        // A token proves only the device it was issued to.
        const auto device = authority_.deviceForTokenProof(*hello.authProof, nonce_);
        if (device && device->deviceID == hello.device.deviceID) {
            provenDevice_ = ProvenDevice{device->deviceID, device->tokenBase64};
            return authenticate({}, /*paired=*/false);
        }
        failedProof = true;
    }

    ++attempts_;
    if (attempts_ >= kMaxAuthAttempts)
        return end(ControlMessage::error("auth.tooManyAttempts", "too many hello attempts"));
    nonce_ = authority_.newNonce();
    state_ = State::nonceSent;
    Log::auth.trace("helloAck sent (authenticated:false) → client should show PIN entry");
    Step step;
    step.replies.push_back(ControlMessage::HelloAck{
        HelloAck{WireProtocol::kVersion, authority_.hostDevice(), nonce_, false}});
    step.fault = failedProof;
    return step;
}

ClientHandshake::Step ClientHandshake::pairStep(const PairRequest& request) {
    if (state_ != State::nonceSent)
        return end(ControlMessage::error("auth.order", "hello first"));
    switch (authority_.attemptPIN(request.pinProof, nonce_, peerHost_)) {
    case HandshakeAuthority::PinAttempt::lockedOut:
        // The authority has counted the refusal for the log: a flood of them across connections
        // must not write a line each. The connection is doomed: nothing else it sends is acted
        // on.
        return end(
            ControlMessage::error("auth.lockout", "too many failed PIN attempts; try again later"),
            Outcome::closeSoon);
    case HandshakeAuthority::PinAttempt::accepted: {
        Bytes token;
        try {
            token = authority_.trustDevice(*clientDevice_);
        } catch (const TrustStore::WriteError& e) {
            // A token the host cannot keep would be refused after its next start: the device is
            // not told it paired.
            Log::auth.event("REJECT: pairing of " + loggedName(clientDevice_->name) +
                            " not saved: " + e.what());
            // The device hears the outcome it waits for, then why, before the connection ends;
            // the system's reason stays in the log.
            Step step = end(ControlMessage::PairResponse{PairResponse{false, std::nullopt}});
            step.replies.push_back(ControlMessage::error(
                "auth.notSaved", "the host could not save this pairing; nothing was paired"));
            step.fault = false; // the host's failure, not the peer's
            return step;
        }
        provenDevice_ = ProvenDevice{clientDevice_->deviceID, base64Encode(token)};
        Step step;
        step.replies.push_back(ControlMessage::PairResponse{PairResponse{true, token}});
        step = authenticate(std::move(step), /*paired=*/true);
        Log::auth.event("paired + connected: " + loggedName(clientDevice_->name) + " (" +
                        peerText_ + ")");
        return step;
    }
    case HandshakeAuthority::PinAttempt::rejected:
        break;
    }
    ++attempts_;
    const ControlMessage refusal = ControlMessage::PairResponse{PairResponse{false, std::nullopt}};
    if (attempts_ >= kMaxAuthAttempts)
        return end(refusal);
    return Step{{refusal}, Outcome::carryOn, true};
}

ClientHandshake::Step ClientHandshake::authenticate(Step step, bool paired) {
    state_ = State::authenticated;
    step.replies.push_back(ControlMessage::HelloAck{
        HelloAck{WireProtocol::kVersion, authority_.hostDevice(), nonce_, true}});
    step.outcome = Outcome::authenticated;
    const std::string line =
        "client authenticated: " + loggedName(clientDevice_->name) + " (" + peerText_ + ")";
    if (paired)
        Log::auth.trace(line);
    else
        Log::auth.event(line);
    return step;
}

} // namespace zelto
