/*
 * Serves a download's bytes from an open descriptor while checking that the file still has the
 * size and modification time captured when it was opened. `open` checks the descriptor and takes
 * that snapshot with fstat. `next` reads with pread at the tracked position, then calls
 * `changedSinceOffer`, which stats the file again, so a reason string replaces any bytes that may
 * be inconsistent. Calls must come one at a time because `position_` has no guard.
 */
#include "host/services/files/OfferedFile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace zelto {

std::optional<OfferedFile> OfferedFile::open(int fd) {
    struct stat st {};
    // A negative fd, a failed fstat or a non-regular file all give nothing. Only a non-negative
    // descriptor is closed, since a negative one has nothing to close.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        return std::nullopt;
    }
    return OfferedFile(fd, st);
}

OfferedFile::OfferedFile(int fd, const struct stat& st)
    : fd_(fd), size_(static_cast<std::uint64_t>(st.st_size)), modified_(st.st_mtim) {}

OfferedFile::OfferedFile(OfferedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), modified_(other.modified_),
      position_(other.position_) {}

OfferedFile::~OfferedFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::optional<std::string> OfferedFile::changedSinceOffer() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        return std::string("it could not be asked its size: ") + std::strerror(errno);
    const auto now = static_cast<std::uint64_t>(st.st_size);
    if (now != size_)
        return "it changed while it was sent: " + std::to_string(size_) + " bytes were offered, " +
               std::to_string(now) + " are there now";
    if (st.st_mtim.tv_sec != modified_.tv_sec || st.st_mtim.tv_nsec != modified_.tv_nsec)
        return std::string("it was written to while it was sent");
    return std::nullopt;
}

OfferedFile::Read OfferedFile::next(std::uint8_t* into, std::size_t room) {
    Read read;
    // Clamped to the bytes left of the offer. With `size_` 100, `position_` 96 and room 64, want
    // is 4, so a file that grew is never read past its offered size.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(room, size_ - position_));
    if (want == 0) {
        read.changed = changedSinceOffer();
        return read;
    }
    ssize_t n;
    do {
        // pread at an explicit offset leaves the descriptor's own offset untouched. A call
        // interrupted by a signal is retried.
        n = ::pread(fd_, into, want, static_cast<off_t>(position_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        read.changed = "it could not be read at byte " + std::to_string(position_) + ": " +
                       std::strerror(errno);
        return read;
    }
    // pread returning 0 before the offered end means the file is shorter than offered. The stat
    // reason is preferred, with the byte position as a fallback.
    if (n == 0) {
        // Shortened: the size says by how much.
        read.changed =
            changedSinceOffer().value_or("it ended at byte " + std::to_string(position_) +
                                         " of the " + std::to_string(size_) + " offered");
        return read;
    }
    // Bytes read from a file written meanwhile may be a mix of old and new: not sent.
    if (auto changed = changedSinceOffer()) {
        read.changed = std::move(changed);
        return read;
    }
    // The position advances only by the bytes that passed the re-check. A short read is resumed
    // from there by the next call.
    position_ += static_cast<std::uint64_t>(n);
    read.bytes = static_cast<std::size_t>(n);
    return read;
}

} // namespace zelto
