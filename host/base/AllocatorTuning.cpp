#include "host/base/AllocatorTuning.h"

#include <malloc.h>

namespace zelto {

void tuneAllocatorForStreaming() {
    // Either call failing leaves the defaults: slower, still correct.
    ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

} // namespace zelto
