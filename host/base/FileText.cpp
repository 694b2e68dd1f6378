/*
 * Reads a file's bytes, up to a cap, through one descriptor that OwnedFd closes whether the read
 * returns or throws; the optional variant turns that error into nothing.
 */
#include "host/base/FileText.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "host/base/OwnedFd.h"

namespace zelto {

std::string readFileText(const std::filesystem::path& file, std::size_t maxBytes) {
    const OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        throw std::system_error(errno, std::generic_category(), file.string());
    std::string content;
    char buffer[16384];
    while (content.size() < maxBytes) {
        // Each read asks only for what is left under the cap, so the result never exceeds
        // maxBytes: with maxBytes 20000 the first read asks 16384 and the second 3616.
        const std::size_t want = std::min(sizeof buffer, maxBytes - content.size());
        const ssize_t n = ::read(fd.get(), buffer, want);
        if (n > 0) {
            content.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0)
            break;
        // An interrupted read is retried; any other error is thrown with its errno.
        if (errno != EINTR)
            throw std::system_error(errno, std::generic_category(), file.string());
    }
    return content;
}

std::optional<std::string> readFileTextIfReadable(const std::filesystem::path& file,
                                                  std::size_t maxBytes) {
    try {
        return readFileText(file, maxBytes);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

} // namespace zelto
