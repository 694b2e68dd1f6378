/*
 * Decides whether a session bus can be found without starting one: first by a non-empty address,
 * otherwise by a socket at $XDG_RUNTIME_DIR/bus.
 */
#include "host/app/SessionBus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace zelto::SessionBus {

bool findable(const char* address, const char* runtimeFolder) {
    if (address && address[0] != '\0')
        return true;
    if (!runtimeFolder || runtimeFolder[0] != '/')
        return false;
    const std::string socket = std::string(runtimeFolder) + "/bus";
    struct stat st {};
    // The socket must belong to this process's real uid; a bus socket owned by another user does
    // not count.
    return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid();
}

} // namespace zelto::SessionBus
