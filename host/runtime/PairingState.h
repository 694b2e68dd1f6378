#pragma once
// The PIN a new client must prove to pair, and the host-wide brake on guessing it: ten wrong PIN
// proofs within 60 seconds, from any mix of clients, lock PIN pairing for every client for 60
// seconds. One instance lives for the whole process; nothing of it is persisted.
//
// Lockout timing runs on the monotonic clock, so setting the wall clock neither lengthens nor
// ends a lockout.
//
// Threads: every call runs its work synchronously on the state's own queue ("zelto.pairing") and
// may come from any thread or queue (connection queues for the handshake, the main thread for
// the menu); the state never waits on another queue. `regenerate` draws the PIN and calls
// `onPINChanged` on the caller's thread, outside the queue.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/base/Clock.h"
#include "host/base/SerialQueue.h"
#include "kit/base/Bytes.h"

namespace zelto {

class PairingState final {
public:
    // A failure older than this (strictly, measured from the newest) is forgotten.
    static constexpr std::chrono::seconds kFailureWindow{60};
    // This many failures inside the window start a lockout.
    static constexpr std::size_t kFailureThreshold = 10;
    // A lockout lasts this long from the failure that started it.
    static constexpr std::chrono::seconds kLockoutLength{60};

    // A random six-digit PIN that `regenerate` replaces.
    explicit PairingState(std::shared_ptr<const Clock> clock = Clock::system());
    // `fixedPIN` exactly as given (any length, any characters), for the whole process.
    explicit PairingState(std::string fixedPIN,
                          std::shared_ptr<const Clock> clock = Clock::system());

    PairingState(const PairingState&) = delete;
    PairingState& operator=(const PairingState&) = delete;

    // The PIN in force.
    std::string pin() const;
    bool isFixed() const { return isFixed_; }

    // A random PIN: draws a new one, installs it, tells onPINChanged and returns it. A fixed PIN:
    // returns it unchanged, and onPINChanged is not called.
    std::string regenerate();

    // The outcome of one PIN attempt.
    enum class Attempt { lockedOut, accepted, rejected };
    // One whole PIN attempt in one turn of the queue, so attempts from parallel connections can
    // neither pass the lockout check before earlier failures are recorded nor be tested past it:
    // refused while locked out (nothing recorded); otherwise `proof` is compared in constant time
    // with the proof of the PIN in force over `nonce`, and the outcome recorded (a success as
    // recordSuccess, a failure as recordFailure).
    Attempt attemptPIN(ByteView proof, ByteView nonce);

    // Whether PIN pairing is locked now. At or after the end of a lockout this clears it.
    bool isLockedOut();
    // One wrong PIN proof, now.
    void recordFailure();
    // A successful pairing: forgets the failures and ends any lockout.
    void recordSuccess();

    // Set once, before the state is shared. Receives the new PIN.
    void setOnPINChanged(std::function<void(const std::string&)> callback);

private:
    const std::shared_ptr<const Clock> clock_;
    const bool isFixed_;
    // Everything below is touched only on queue_.
    std::string currentPIN_;
    std::function<void(const std::string&)> onPINChanged_;
    std::deque<Clock::MonotonicTime> recentFailures_;
    std::optional<Clock::MonotonicTime> lockedUntil_;
    // Queue only.
    bool lockedNow();
    void failedNow();
    void succeededNow();
    // Declared last, so destroyed first: its thread stops before the state above goes away.
    mutable SerialQueue queue_{"zelto.pairing"};
};

} // namespace zelto
