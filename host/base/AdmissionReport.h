#pragma once
// The log lines of a listener's admission: every connection a WaitingRoom closed or refused is
// counted by its cause, and each cause gets at most a line a minute with its count since the last
// line, so a flood shows in the log without writing a line per connection.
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

    // One connection closed or refused for `cause` (none is not counted); `source` is where it
    // came from.
    void note(WaitingRoom::Cause cause, const std::string& source,
              ThrottledCount::Clock::time_point now);

    // The line for `count` connections of `cause`, the latest from `source`.
    static std::string line(WaitingRoom::Cause cause, std::size_t count,
                            const std::string& waitingFor, const std::string& source);

private:
    const Logger& logger_;
    const std::string waitingFor_;
    std::array<ThrottledCount, 5> counts_{};
};

} // namespace zelto
