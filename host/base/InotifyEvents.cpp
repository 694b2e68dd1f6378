/*
 * Drains an inotify descriptor in 4 KiB reads until a read gives nothing, walking each buffer
 * event by event.
 */
#include "host/base/InotifyEvents.h"

#include <unistd.h>

#include <cerrno>

namespace zelto {

void readInotifyEvents(int fd, const std::function<void(const inotify_event&)>& each) {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Each record is the fixed header followed by len bytes of name, so the next starts
            // that far on.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            each(*event);
        }
    }
}

} // namespace zelto
