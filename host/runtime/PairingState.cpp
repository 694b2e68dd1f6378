#include "host/runtime/PairingState.h"

#include "kit/auth/Pairing.h"

namespace zelto {

PairingState::PairingState(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), isFixed_(false), currentPIN_(Pairing::randomPIN()) {}

PairingState::PairingState(std::string fixedPIN, std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), isFixed_(true), currentPIN_(std::move(fixedPIN)) {}

std::string PairingState::pin() const {
    return queue_.sync([&] { return currentPIN_; });
}

std::string PairingState::regenerate() {
    if (isFixed_)
        return pin();
    std::string fresh = Pairing::randomPIN();
    auto callback = queue_.sync([&] {
        currentPIN_ = fresh;
        return onPINChanged_;
    });
    if (callback)
        callback(fresh);
    return fresh;
}

PairingState::Attempt PairingState::attemptPIN(ByteView proof, ByteView nonce) {
    return queue_.sync([&] {
        if (lockedNow())
            return Attempt::lockedOut;
        const auto expected = Pairing::pinProof(currentPIN_, nonce);
        if (Pairing::constantTimeEquals(expected, proof)) {
            succeededNow();
            return Attempt::accepted;
        }
        failedNow();
        return Attempt::rejected;
    });
}

bool PairingState::isLockedOut() {
    return queue_.sync([&] { return lockedNow(); });
}

void PairingState::recordFailure() {
    queue_.sync([&] { failedNow(); });
}

void PairingState::recordSuccess() {
    queue_.sync([&] { succeededNow(); });
}

bool PairingState::lockedNow() {
    if (!lockedUntil_)
        return false;
    if (*lockedUntil_ > clock_->monotonicNow())
        return true;
    lockedUntil_.reset();
    return false;
}

void PairingState::failedNow() {
    auto now = clock_->monotonicNow();
    recentFailures_.push_back(now);
    // An entry exactly kFailureWindow old still counts.
    while (!recentFailures_.empty() && now - recentFailures_.front() > kFailureWindow)
        recentFailures_.pop_front();
    if (recentFailures_.size() >= kFailureThreshold) {
        lockedUntil_ = now + kLockoutLength;
        recentFailures_.clear();
    }
}

void PairingState::succeededNow() {
    recentFailures_.clear();
    lockedUntil_.reset();
}

void PairingState::setOnPINChanged(std::function<void(const std::string&)> callback) {
    queue_.sync([&] { onPINChanged_ = std::move(callback); });
}

} // namespace zelto
