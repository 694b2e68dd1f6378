/*
 * Holds the pairing PIN and a brake on wrong PINs, with all state read and changed inside
 * `queue_.sync`. Wrong PINs count up within a run. Each kFailureThreshold of them in a run locks
 * pairing for a length that doubles with the run's lock number, up to kLongestLock. A quiet spell
 * between failures starts a new run, and a success clears both run and lock. A random PIN is
 * replaced at each lock, while a fixed one stays. The PIN-changed callback is taken out inside the
 * queue and called after sync returns, so it runs outside the queue.
 */
#include "host/runtime/PairingState.h"

#include "host/base/Log.h"
#include "kit/auth/Pairing.h"

namespace zelto {

namespace {

// Every line of the brake starts with the words of a refused try, so one search finds them all.
constexpr const char* kLockedLine =
    "REJECT: pairing locked out (too many failed PIN attempts across connections)";

// "1 try", "2 tries".
std::string counted(std::size_t count, const char* one, const char* many) {
    // Example: 1 gives "1 try", 3 gives "3 tries".
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Example: 120 s gives "2 min", and 90 s stays "90 s".
std::string minutesText(std::chrono::seconds length) {
    if (length.count() % 60 != 0)
        return std::to_string(length.count()) + " s";
    return std::to_string(length.count() / 60) + " min";
}

} // namespace

// Example: lock 1 lasts kFirstLock, lock 3 lasts four times that. The loop stops doubling once
// kLongestLock is reached, and the min trims any overshoot.
std::chrono::seconds PairingState::lockLength(std::size_t number) {
    auto length = kFirstLock;
    for (std::size_t i = 1; i < number && length < kLongestLock; ++i)
        length *= 2;
    return std::min(length, std::chrono::seconds(kLongestLock));
}

PairingState::PairingState(std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), isFixed_(false), currentPIN_(Pairing::randomPIN()) {}

PairingState::PairingState(std::string fixedPIN, std::shared_ptr<const Clock> clock)
    : clock_(std::move(clock)), isFixed_(true), currentPIN_(std::move(fixedPIN)) {}

std::string PairingState::pin() const {
    return queue_.sync([&] { return currentPIN_; });
}

// A fixed PIN is never replaced, and the callback is not called for it. The new PIN is drawn
// outside the queue.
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

// While locked, a try is refused without checking the proof. Otherwise the proof is compared in
// constant time with the one made from the current PIN and the nonce. After a failure that locks,
// `fresh` holds the newly drawn PIN for the announcement.
PairingState::Attempt PairingState::attemptPIN(ByteView proof, ByteView nonce,
                                               const std::string& address) {
    std::function<void(const std::string&)> announce;
    std::string fresh;
    const auto attempt = queue_.sync([&] {
        if (lockedNow()) {
            refusedNow(address);
            return Attempt::lockedOut;
        }
        const auto expected = Pairing::pinProof(currentPIN_, nonce);
        if (Pairing::constantTimeEquals(expected, proof)) {
            succeededNow();
            return Attempt::accepted;
        }
        announce = failedNow(address);
        fresh = currentPIN_;
        return Attempt::rejected;
    });
    if (announce)
        announce(fresh);
    return attempt;
}

bool PairingState::isLockedOut() {
    return queue_.sync([&] { return lockedNow(); });
}

// Takes the failure path without any proof, so it can lock and replace the PIN just like a wrong
// PIN.
void PairingState::recordFailure(const std::string& address) {
    std::string fresh;
    auto announce = queue_.sync([&] {
        auto callback = failedNow(address);
        fresh = currentPIN_;
        return callback;
    });
    if (announce)
        announce(fresh);
}

void PairingState::recordSuccess() {
    queue_.sync([&] { succeededNow(); });
}

// Returns nothing once a lock has expired, since `lockedNow` clears it.
std::optional<PairingState::Lock> PairingState::lock() {
    return queue_.sync([&]() -> std::optional<Lock> {
        if (!lockedNow())
            return std::nullopt;
        return describeNow();
    });
}

// Resetting `sinceLastLock` means a full threshold of failures is needed again. The run's lock
// count is kept, so the next lock's length goes on doubling. The log is written after the queue is
// left.
bool PairingState::allowPairingNow() {
    const auto lifted = queue_.sync([&]() -> std::optional<Lock> {
        if (!lockedNow())
            return std::nullopt;
        auto described = describeNow();
        lock_.reset();
        if (run_)
            run_->sinceLastLock = 0;
        return described;
    });
    if (!lifted)
        return false;
    Log::auth.event("pairing allowed again by the person at this computer, before the lock's "
                    "end at " +
                    localClockText(lifted->until) + " (" +
                    counted(lifted->refused, "try", "tries") + " refused during it)");
    return true;
}

// An expired lock is cleared here on the first look after its end.
bool PairingState::lockedNow() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    if (!lock_)
        return false;
    if (lock_->until > clock_->monotonicNow())
        return true;
    lock_.reset();
    return false;
}

// Precondition: on the queue. Returns the PIN-changed callback only when a lock replaced a random
// PIN. Addresses stop being collected at kAddressesCounted, which is why the log then says "at
// least".
std::function<void(const std::string&)> PairingState::failedNow(const std::string& address) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    const auto now = clock_->monotonicNow();
    // A wrong PIN after a quiet spell starts a new run: the brake is back at its first step.
    if (run_ && now - run_->lastFailure >= kQuietSpell)
        run_.reset();
    if (!run_)
        run_ = Run{clock_->wallNow(), now, 0, 0, 0, {}};
    Run& run = *run_;
    run.lastFailure = now;
    ++run.wrongPINs;
    if (run.addresses.size() < kAddressesCounted)
        run.addresses.insert(address);
    if (++run.sinceLastLock < kFailureThreshold)
        return nullptr;

    run.sinceLastLock = 0;
    ++run.locks;
    const auto length = lockLength(run.locks);
    // The lock begins with no refused tries.
    lock_ = ActiveLock{now + length, length, 0};
    // What was guessed so far tells nothing about the PIN that follows.
    if (!isFixed_)
        currentPIN_ = Pairing::randomPIN();
    const Lock told = describeNow();
    Log::auth.event(
        std::string(kLockedLine) + ": " + counted(told.wrongPINs, "wrong PIN", "wrong PINs") +
        " from " + (told.addresses >= kAddressesCounted ? "at least " : "") +
        counted(told.addresses, "address", "addresses") + " since " + localClockText(told.since) +
        "; pairing locked for " + minutesText(length) + ", until " + localClockText(told.until) +
        (isFixed_ ? "; the fixed PIN stays" : "; a new random PIN replaces the old one"));
    return isFixed_ ? nullptr : onPINChanged_;
}

// Precondition: a lock is present, as `attemptPIN` checks before calling. A line is logged only
// when `refusals_` hands back a count. The opening time is the monotonic time left added to the
// wall clock now.
void PairingState::refusedNow(const std::string& address) {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    ++lock_->refused;
    if (const auto count = refusals_.note(clock_->monotonicNow()))
        Log::auth.event(std::string(kLockedLine) + ": " + counted(*count, "try", "tries") +
                        " refused since the last count (the latest from " +
                        Log::escape(address.empty() ? std::string("an unknown address") : address) +
                        "); pairing opens at " +
                        localClockText(clock_->wallNow() +
                                       std::chrono::duration_cast<Clock::WallTime::duration>(
                                           lock_->until - clock_->monotonicNow())));
}

void PairingState::succeededNow() {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    run_.reset();
    lock_.reset();
}

// Needs a lock. Without a run, the run's fields keep their defaults.
PairingState::Lock PairingState::describeNow() const {
    ZELTO_ASSERT_ON_QUEUE(queue_);
    Lock told;
    const auto left = lock_->until - clock_->monotonicNow();
    told.until = clock_->wallNow() + std::chrono::duration_cast<Clock::WallTime::duration>(left);
    told.length = lock_->length;
    told.refused = lock_->refused;
    if (run_) {
        told.number = run_->locks;
        told.wrongPINs = run_->wrongPINs;
        told.addresses = run_->addresses.size();
        told.since = run_->began;
    }
    return told;
}

void PairingState::setOnPINChanged(std::function<void(const std::string&)> callback) {
    queue_.sync([&] { onPINChanged_ = std::move(callback); });
}

} // namespace zelto
