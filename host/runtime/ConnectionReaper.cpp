/*
 * Makes the reaper queue on first use, never frees it, and drains it at exit.
 */
#include "host/runtime/ConnectionReaper.h"

#include <cstdlib>

namespace zelto {

SerialQueue& connectionReaper() {
    static auto* queue = [] {
        auto* made = new SerialQueue("zelto.reaper");
        // The empty sync returns only once everything handed before it has run.
        std::atexit([] { connectionReaper().sync([] {}); });
        return made;
    }();
    return *queue;
}

} // namespace zelto
