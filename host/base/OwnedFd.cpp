/*
 * Move assignment closes the held descriptor before taking the other's.
 */
#include "host/base/OwnedFd.h"

#include <unistd.h>

namespace zelto {

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    // A self-move would otherwise close the descriptor it keeps.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void OwnedFd::reset() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

} // namespace zelto
