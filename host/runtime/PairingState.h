#pragma once
// The PIN a new client must prove to pair, and the host-wide brake on guessing it. One instance
// lives for the whole process; nothing of it is persisted.
//
// The brake counts wrong PIN proofs, from any mix of clients and addresses, in a run: a run begins
// with a wrong PIN and ends when a pairing succeeds or when kQuietSpell passes without a wrong
// PIN. Every kFailureThreshold-th wrong PIN of a run (ten since the run began or since its last
// lock) locks PIN pairing for every client. The first lock of a run lasts kFirstLock (so ten
// mistakes in a minute cost a minute, as they always did), each further one twice as long as the
// one before, up to kLongestLock. A guesser who never stops therefore examines at most
// kGuessesPerDay PINs a day, and pausing to start a new run gains nothing: the quiet spell is
// longer than all the short locks of a run together. While locked, proofs are not examined and
// nothing is counted. A random PIN is replaced at every lock, so what was tried before tells a
// guesser nothing about the PIN in force; a fixed one stays and gets the same brake.
//
// The person at the computer can lift a lock (allowPairingNow): the run goes on, so a guesser who
// keeps trying meets the next, longer lock after ten more wrong PINs.
//
// The log tells of each lock as it starts, and of tries refused while locked at most once a minute
// with their count: a flood of refused tries does not write a line each.
//
// Lock timing runs on the monotonic clock, so setting the wall clock neither lengthens nor ends a
// lock; the wall clock only names the time of day a lock ends.
//
// Threads: every call runs its work synchronously on the state's own queue ("zelto.pairing") and
// may come from any thread or queue (connection queues for the handshake, the main thread for
// the menu); the state never waits on another queue. `onPINChanged` is called on the caller's
// thread, outside the queue, after a new PIN is in force.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "host/base/Clock.h"
#include "host/base/SerialQueue.h"
#include "host/base/ThrottledCount.h"
#include "kit/base/Bytes.h"

namespace zelto {

class PairingState final {
public:
    // This many wrong PINs of a run, since it began or since its last lock, lock pairing.
    static constexpr std::size_t kFailureThreshold = 10;
    // The first lock of a run; each further one lasts twice the one before, up to kLongestLock.
    static constexpr std::chrono::seconds kFirstLock{60};
    static constexpr std::chrono::seconds kLongestLock{3600};
    // A run ends when this long passes without a wrong PIN.
    static constexpr std::chrono::hours kQuietSpell{12};
    // The most PINs a guesser who never stops gets examined in any 24 hours: ten at the start,
    // then ten at the end of each lock (60 s, 120 s, ... 1920 s, then 3600 s each) that ends
    // within the day.
    static constexpr std::size_t kGuessesPerDay = 290;
    // Addresses of a run's wrong PINs are told apart up to this many; beyond, "at least" this.
    static constexpr std::size_t kAddressesCounted = 1000;
    // Tries refused while locked are logged at most once per this interval, with their count.
    static constexpr std::chrono::seconds kRefusalLogInterval{60};

    // The length of the `number`-th lock of a run (1 for the first).
    static std::chrono::seconds lockLength(std::size_t number);

    // A random six-digit PIN that `regenerate` and every lock replace.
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
    // neither pass the lock check before earlier failures are recorded nor be tested past it:
    // refused while locked (counted for the log only); otherwise `proof` is compared in constant
    // time with the proof of the PIN in force over `nonce`, and the outcome recorded (a success as
    // recordSuccess, a failure as recordFailure from `address`, the client's address without its
    // port).
    Attempt attemptPIN(ByteView proof, ByteView nonce, const std::string& address = {});

    // Whether PIN pairing is locked now. At or after the end of a lock this clears it.
    bool isLockedOut();
    // One wrong PIN proof from `address`, now; the one that completes ten starts a lock.
    void recordFailure(const std::string& address = {});
    // A successful pairing: ends the run and any lock.
    void recordSuccess();

    // What a person is told while pairing is locked.
    struct Lock {
        // When pairing opens again, on the wall clock.
        Clock::WallTime until;
        // How long this lock lasts, and which lock of its run it is (1 for the first).
        std::chrono::seconds length{0};
        std::size_t number = 0;
        // The wrong PINs of the run so far, the addresses they came from (at most
        // kAddressesCounted), and when the run began, on the wall clock.
        std::size_t wrongPINs = 0;
        std::size_t addresses = 0;
        Clock::WallTime since;
        // Tries refused during this lock.
        std::size_t refused = 0;
    };
    // The lock in force, if pairing is locked now.
    std::optional<Lock> lock();
    // The person at the computer lifts the lock in force: pairing opens at once. The run goes on,
    // so ten more wrong PINs lock again, for longer. False when nothing was locked.
    bool allowPairingNow();

    // Set once, before the state is shared. Receives the new PIN.
    void setOnPINChanged(std::function<void(const std::string&)> callback);

private:
    // Without member initializers: std::optional of them is declared while the class is still
    // incomplete. Made whole by aggregate initialization.
    struct Run {
        Clock::WallTime began;
        Clock::MonotonicTime lastFailure;
        std::size_t wrongPINs;
        std::size_t sinceLastLock;
        std::size_t locks;
        std::unordered_set<std::string> addresses;
    };
    struct ActiveLock {
        Clock::MonotonicTime until;
        std::chrono::seconds length;
        std::size_t refused;
    };

    const std::shared_ptr<const Clock> clock_;
    const bool isFixed_;
    // Everything below is touched only on queue_.
    std::string currentPIN_;
    std::function<void(const std::string&)> onPINChanged_;
    std::optional<Run> run_;
    std::optional<ActiveLock> lock_;
    ThrottledCount refusals_{kRefusalLogInterval};
    // Queue only. `failedNow` returns the callback to call with the new PIN when the failure
    // started a lock that replaced a random PIN.
    bool lockedNow();
    std::function<void(const std::string&)> failedNow(const std::string& address);
    void refusedNow(const std::string& address);
    void succeededNow();
    Lock describeNow() const;
    // Declared last, so destroyed first: its thread stops before the state above goes away.
    mutable SerialQueue queue_{"zelto.pairing"};
};

} // namespace zelto
