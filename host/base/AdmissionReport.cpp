/*
 * Sorts each WaitingRoom outcome into a count for its cause and direction, and writes a log line
 * whenever that count hands one back. The Admission overload picks which connection to count: the
 * newcomer when it was refused, or the connection it displaced when it was admitted by evicting
 * one. The cause overload picks the counter. `line` builds the text from the cause, the direction,
 * the count and the latest address.
 */
#include "host/base/AdmissionReport.h"

namespace zelto {

void AdmissionReport::note(const WaitingRoom::Admission& admission, const std::string& newcomer,
                           ThrottledCount::Clock::time_point now) {
    // An admitted newcomer that evicted nobody counts nothing, and `newcomer` is read only when it
    // was refused.
    if (!admission.admitted)
        note(admission.cause, true, newcomer, now);
    else if (admission.evicted)
        note(admission.cause, false, admission.evictedAddress, now);
}

void AdmissionReport::note(WaitingRoom::Cause cause, bool refused, const std::string& address,
                           ThrottledCount::Clock::time_point now) {
    if (cause == WaitingRoom::Cause::none)
        return;
    // Each cause owns two neighbouring counters, the closing at the even index and the refusal at
    // the odd one. For example, a cause of value 2 lands at 4 when closed and at 5 when refused.
    auto& count = counts_[static_cast<std::size_t>(cause) * 2 + (refused ? 1 : 0)];
    // A line is written only when the count returns a number, and that number is the count the
    // line reports.
    if (const auto n = count.note(now))
        logger_.event(line(cause, refused, *n, waitingFor_, address));
}

std::string AdmissionReport::line(WaitingRoom::Cause cause, bool refused, std::size_t count,
                                  const std::string& waitingFor, const std::string& address) {
    using Cause = WaitingRoom::Cause;
    // For example, three refused gives "admission: refused 3 newcomer(s)", and three closed gives
    // "admission: closed 3 waiting to authenticate".
    const std::string head =
        refused ? "admission: refused " + std::to_string(count) + " newcomer(s)"
                : "admission: closed " + std::to_string(count) + " waiting to " + waitingFor;
    // The address passes through Log::escape before it enters the line.
    const std::string latest = " (the latest from " + Log::escape(address) + ")";
    std::string why;
    switch (cause) {
    case Cause::addressFull:
        why = refused ? ": their address had its share waiting, all within their first seconds"
                      : " past their first seconds, for newer ones from the same address";
        break;
    case Cause::networkFull:
        why = refused ? ": their IPv6 /64 had its share waiting, all within their first seconds"
                      : " past their first seconds, for newer ones from the same IPv6 /64";
        break;
    case Cause::roomFull:
        why = refused ? ": every slot was taken, all within their first seconds"
                      : " past their first seconds, to make room, every slot being taken";
        break;
    // roomCrowded and penalized have one wording whether the connection was refused or closed.
    case Cause::roomCrowded:
        why = ": at random, most slots being taken by connections within their first seconds";
        break;
    case Cause::penalized:
        why = ": their address failed a proof or ended unproven moments before, and had no room";
        break;
    case Cause::provenAddressFull:
        why = refused ? ": their address, one a device proved itself from, had as many waiting as "
                        "it may hold, all within their first seconds"
                      : " past their first seconds from an address a device proved itself from, "
                        "for newer ones from it";
        break;
    // `note` returns before reaching here for none, so this empty text is only seen by direct
    // callers of `line`.
    case Cause::none:
        return {};
    }
    return head + why + latest;
}

} // namespace zelto
