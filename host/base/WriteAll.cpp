/*
 * Loops write() until the whole buffer is out, retrying on EINTR and continuing after short
 * writes.
 */
#include "host/base/WriteAll.h"

#include <cerrno>
#include <unistd.h>

namespace zelto {

bool writeAll(int fd, std::string_view data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A short write moves the cursor by n, so the rest is written on the next pass.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace zelto
