#pragma once
// The log lines of a listener's admission: every connection a WaitingRoom refused or closed is
// counted by its cause (a refusal and a closing of the same cause apart), and each gets at most a
// line a minute with its count since the last line, so a flood shows in the log without writing a
// line per connection.
//
// Threads: none; used on its owner's queue.
#include <array>
#include <string>

#include "host/base/Log.h"
#include "host/base/ThrottledCount.h"
#include "host/base/WaitingRoom.h"

namespace zelto {

class AdmissionReport {
public:
    // `waitingFor` names what the connections wait for ("authenticate", "send a request").
    AdmissionReport(const Logger& logger, std::string waitingFor)
        : logger_(logger), waitingFor_(std::move(waitingFor)) {}

    // What `admission` refused or closed, if anything: the newcomer from `newcomer` when it was
    // refused, the evicted one otherwise.
    void note(const WaitingRoom::Admission& admission, const std::string& newcomer,
              ThrottledCount::Clock::time_point now);
    // One connection refused (`refused`) or closed for `cause` (none is not counted); `address`
    // is where it came from.
    void note(WaitingRoom::Cause cause, bool refused, const std::string& address,
              ThrottledCount::Clock::time_point now);

    // The line for `count` connections of `cause`, the latest from `address`.
    static std::string line(WaitingRoom::Cause cause, bool refused, std::size_t count,
                            const std::string& waitingFor, const std::string& address);

private:
    const Logger& logger_;
    const std::string waitingFor_;
    std::array<ThrottledCount, 2 * WaitingRoom::kCauses> counts_{};
};

} // namespace zelto
