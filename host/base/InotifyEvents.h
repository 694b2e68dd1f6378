#pragma once
// Reads every inotify event waiting on a non-blocking inotify descriptor, whole, and hands each to
// `each`; returns once the descriptor has nothing more (or fails). Events come whole from the
// kernel, never cut across reads.
//
// Threads: whoever owns the descriptor.
#include <sys/inotify.h>

#include <functional>

namespace zelto {

void readInotifyEvents(int fd, const std::function<void(const inotify_event&)>& each);

} // namespace zelto
