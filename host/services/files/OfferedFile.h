#pragma once
// The file a download offered, read as the offer stated it: its size and its last change are
// taken when the offer is made, and the bytes sent must be exactly those. Nothing past the
// offered size is read; a file that ends before it, grows, shrinks or is written while it is sent
// is reported as changed (with why, for the client's error), so a download never ends as done
// with bytes that are not the file it offered.
//
// Threads: one at a time (the download's reading queue).
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zelto {

class OfferedFile {
public:
    // Takes `fd` over (closed with this); nothing (and `fd` closed) when it is no regular file
    // or cannot be asked its size.
    static std::optional<OfferedFile> open(int fd);
    ~OfferedFile();
    OfferedFile(OfferedFile&& other) noexcept;
    OfferedFile& operator=(OfferedFile&&) = delete;
    OfferedFile(const OfferedFile&) = delete;
    OfferedFile& operator=(const OfferedFile&) = delete;

    std::uint64_t size() const { return size_; }
    // Bytes read so far: where the next chunk starts.
    std::uint64_t position() const { return position_; }

    struct Read {
        std::size_t bytes = 0;              // 0 once every offered byte was read
        std::optional<std::string> changed; // the file is not as offered: why
    };
    // Reads up to `room` bytes, never past the offered size. At the offered end, and after each
    // read, the file is asked again whether it is still as offered.
    Read next(std::uint8_t* into, std::size_t room);

private:
    OfferedFile(int fd, const struct stat& st);
    std::optional<std::string> changedSinceOffer() const;

    int fd_;
    std::uint64_t size_;
    struct timespec modified_;
    std::uint64_t position_ = 0;
};

} // namespace zelto
