#include "host/runtime/LinkEstimate.h"

#include <algorithm>

namespace zelto {

namespace {

// Once known, the rate never falls under this: a peer that stopped reading for a while leaves the
// bounds at their floors, not unbounded.
constexpr double kSlowestRate = 1000;

} // namespace

bool LinkEstimate::sample(const Reading& reading) {
    if (!start_ || reading.atMicros < start_->atMicros ||
        reading.deliveredBytes < start_->deliveredBytes) {
        start_ = reading;
        held_ = reading.waiting;
        return false;
    }
    held_ = held_ && reading.waiting;
    const auto span = reading.atMicros - start_->atMicros;
    const auto bytes = reading.deliveredBytes - start_->deliveredBytes;
    if (span < kSampleMicros)
        return false;
    if (rate_ > 0) {
        // Once the rate is known a sample spans the time kSampleBytes take at it: one that ended
        // on the bytes it saw would end just after each burst of acknowledgements (a receiver
        // opening its window in steps) and read high every time.
        const auto needed =
            static_cast<std::int64_t>(static_cast<double>(kSampleBytes) * 1e6 / rate_);
        if (span < std::min(needed, kLongestSampleMicros))
            return false;
    } else if (bytes < kSampleBytes && span < kLongestSampleMicros) {
        return false;
    }
    const double rate = static_cast<double>(bytes) * 1e6 / static_cast<double>(span);
    if (held_ && rate_ > 0)
        rate_ += (rate - rate_) * (rate < rate_ ? 0.5 : 0.25);
    else if (held_ || rate > rate_)
        rate_ = rate;
    if (rate_ > 0)
        rate_ = std::max(rate_, kSlowestRate);
    start_ = reading;
    held_ = reading.waiting;
    return true;
}

std::int64_t LinkEstimate::kernelHeld(std::int64_t minRttMicros) const {
    if (rate_ <= 0)
        return kNoBound;
    const auto micros = std::max<std::int64_t>(minRttMicros, 0) + kQueueMicros;
    return std::max(kFlightFloorBytes,
                    static_cast<std::int64_t>(rate_ * static_cast<double>(micros) / 1e6));
}

LinkEstimate::Room LinkEstimate::room(const Kernel& kernel, std::int64_t lowat) const {
    auto bytes = kNoBound;
    if (const auto bound = kernelHeld(kernel.minRttMicros); bound != kNoBound) {
        const auto left = bound - kernel.unsentBytes - kernel.inFlightBytes;
        // Writes of a few bytes each are not worth their calls: wait until a quarter of the bound
        // is free, for about as long as the link takes to drain what is missing.
        if (left < bound / 4) {
            const double missing = static_cast<double>(bound / 4 - left);
            const auto micros = static_cast<std::int64_t>(missing * 1e6 / rate_);
            return {0, std::clamp(micros, kShortestRetryMicros, kLongestRetryMicros)};
        }
        bytes = left;
    }
    if (lowat <= 0) // the socket's own bound is not set: the one learnt stands for it
        lowat = kernelUnsent();
    // The socket turns writable once its unsent bytes are under half its bound.
    if (kernel.unsentBytes * 2 >= lowat)
        return {0, 0};
    return {std::min(bytes, lowat - kernel.unsentBytes), 0};
}

std::int64_t LinkEstimate::within(std::int64_t micros, std::int64_t floor,
                                  std::int64_t ceiling) const {
    const double bytes = rate_ * static_cast<double>(micros) / 1e6;
    if (bytes >= static_cast<double>(ceiling))
        return ceiling;
    return std::max(floor, static_cast<std::int64_t>(bytes));
}

} // namespace zelto
