#include "host/base/AdmissionReport.h"

namespace zelto {

void AdmissionReport::note(WaitingRoom::Cause cause, const std::string& source,
                           ThrottledCount::Clock::time_point now) {
    if (cause == WaitingRoom::Cause::none)
        return;
    if (const auto count = counts_[static_cast<std::size_t>(cause)].note(now))
        logger_.event(line(cause, *count, waitingFor_, source));
}

std::string AdmissionReport::line(WaitingRoom::Cause cause, std::size_t count,
                                  const std::string& waitingFor, const std::string& source) {
    const std::string n = std::to_string(count);
    const std::string waiting = " waiting to " + waitingFor;
    const std::string latest = " (the latest from " + source + ")";
    switch (cause) {
    case WaitingRoom::Cause::sourceFull:
        return "admission: closed " + n + waiting +
               " to make room for newer ones from the same network" + latest;
    case WaitingRoom::Cause::roomFull:
        return "admission: closed " + n + waiting + " to make room, every slot being taken" +
               latest;
    case WaitingRoom::Cause::penalized:
        return "admission: refused " + n +
               " from networks over their share whose connections end unproven" + latest;
    case WaitingRoom::Cause::deviceFull:
        return "admission: closed " + n + waiting +
               " for a paired device that already had its share waiting" + latest;
    case WaitingRoom::Cause::none:
        break;
    }
    return {};
}

} // namespace zelto
