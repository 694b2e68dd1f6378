#include "host/media/LinkPacer.h"

#include <algorithm>

namespace zelto {

LinkPacer::Decision LinkPacer::tick(const std::optional<StreamOutputSink::LinkStatus>& status,
                                    std::int64_t askedBitRate, std::int64_t intervalMicros) {
    if (!status) {
        *this = LinkPacer{};
        return {};
    }
    const auto now = status->atMicros;
    if (!started_) {
        started_ = true;
        clearSince_ = lastRaise_ = now;
    }
    // The connection's own estimate: one per link, learnt from what its kernel reports.
    drainRate_ = static_cast<double>(status->drainRate);

    // How long a frame sent now would wait behind the bytes queued before it. Before the rate is
    // known, only an outright pile-up counts.
    const auto unsent = static_cast<double>(status->unsentBytes);
    const double waitMicros = drainRate_ > 0                       ? unsent * 1e6 / drainRate_
                              : status->unsentBytes > kPileUpBytes ? 1e9
                                                                   : 0.0;
    auto allowed = std::max<std::int64_t>(2 * intervalMicros, kMinWaitMicros);
    const bool besideBulk = status->bulkBytes > 0;
    if (besideBulk && drainRate_ > 0)
        allowed +=
            static_cast<std::int64_t>(static_cast<double>(status->bulkBytes) * 1e6 / drainRate_) +
            kBesideBulkMicros;

    Decision decision;
    decision.capture = waitMicros <= static_cast<double>(allowed);
    const bool waiting =
        waitMicros > static_cast<double>(std::max<std::int64_t>(intervalMicros, 1));
    if (!waiting)
        waitingSince_ = 0;
    if (waiting) {
        clearSince_ = now;
        if (waitingSince_ == 0)
            waitingSince_ = now;
        if (drainRate_ > 0 && now - waitingSince_ >= kCapAfterMicros) {
            const double share = besideBulk ? kShareBesideBulk : kShareOfLink;
            const auto fits =
                std::max(static_cast<std::int64_t>(drainRate_ * 8 * share), kMinBitRate);
            // At once to what the link carries, as last measured: while bytes wait, the rate
            // measured is the link's own, whichever way it moved.
            if (fits < askedBitRate && fits != cap_) {
                cap_ = fits;
                lastRaise_ = now;
            }
        }
    } else if (cap_ != 0 && now - clearSince_ >= kRaiseAfterMicros &&
               now - lastRaise_ >= kRaiseAfterMicros) {
        cap_ = static_cast<std::int64_t>(static_cast<double>(cap_) * kRaiseFactor);
        lastRaise_ = now;
        if (cap_ >= askedBitRate)
            cap_ = 0;
    }
    if (cap_ >= askedBitRate)
        cap_ = 0;
    decision.bitRateCap = cap_;
    return decision;
}

} // namespace zelto
