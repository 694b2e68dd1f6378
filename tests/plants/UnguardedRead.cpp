// A fault planted on purpose: the audio fan-out's `wants`, which the recording's reader thread
// calls while the streamer's queue may be changing the subscribers, written without its lock.
// Only the check in check_plant.py compiles this file (never linked): the clang build must refuse
// it, naming the field. With ZELTO_PLANT_LOCKED the same read takes the lock and must compile, so
// the refusal is for the missing lock and nothing else.
#include "host/base/Guarded.h"
#include "host/media/AudioFanout.h"

namespace zelto {

bool AudioFanout::wants(std::uint64_t generation) {
#ifdef ZELTO_PLANT_LOCKED
    LockGuard lock(mutex_);
#endif
    return generation_ == generation && !subscribers_.empty();
}

} // namespace zelto
