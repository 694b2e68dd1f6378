#pragma once
// One download's chunks read ahead of its client: each takes a share of the read-ahead
// (ReadAheadAllowance, shared by the host's downloads) and holds it until the chunk is handed to
// the connection. A download refused a share parks: the hand-over of one of its own chunks
// resumes it. It always has one (the allowance's base) before it can be refused, so there is
// always a chunk of its own whose hand-over comes.
//
// Threads: `take` and `giveBack` on the download's reading queue; `handedOver` on its digest
// thread; `inFlight` and `parked` anywhere. One mutex guards the count and the parked resume, so
// a hand-over between a refused share and the parking is never missed: the refusal and the
// parking are one step, as are the hand-over's count and its look for a parked resume.
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "host/base/Guarded.h"
#include "host/services/files/ReadAheadAllowance.h"

namespace zelto {

class DownloadParking {
public:
    using Share = ReadAheadAllowance::Chunk;
    using Resume = std::function<void()>;

    explicit DownloadParking(ReadAheadAllowance& allowance) : allowance_(allowance) {}

    // A share for one more chunk; or nothing, and `resume` parked until a chunk of this download
    // is handed over.
    std::optional<Share> take(Resume resume);
    // A share taken and not used (the file had no more bytes).
    void giveBack(Share share);
    // These chunks were handed to the connection: their shares go back, a parked download
    // resumes (on this thread, after the count is down).
    void handedOver(const std::vector<Share>& shares);

    std::size_t inFlight() const;
    bool parked() const;

private:
    ReadAheadAllowance& allowance_;
    mutable Mutex mutex_;
    std::size_t inFlight_ ZELTO_GUARDED_BY(mutex_) = 0;
    Resume parked_ ZELTO_GUARDED_BY(mutex_);
};

} // namespace zelto
