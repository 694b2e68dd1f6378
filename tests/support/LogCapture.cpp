/*
 * Implements the capture. The sink copies each record into owned strings under its mutex, so the
 * views it is given need not outlive the call. The constructor swaps that sink, an in-memory file
 * standing in for standard error and the verbose switch into Log, keeping each previous value. The
 * destructor puts them back in reverse order and closes the file only after Log has its old
 * descriptor again. Queries work on copies of the records, so they may run while other threads
 * still log.
 */
#include "tests/support/LogCapture.h"

#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelto::test {

void RecordingLogSink::write(LogLevel level, std::string_view subsystem, std::string_view category,
                             std::string_view message) {
    std::lock_guard lock(mutex_);
    records_.push_back(
        {level, std::string(subsystem), std::string(category), std::string(message)});
}

std::vector<LogRecord> RecordingLogSink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

LogCapture::LogCapture(bool verbose)
    : sink_(std::make_shared<RecordingLogSink>()), fd_(memfd_create("stderr", MFD_CLOEXEC)) {
    if (fd_ < 0)
        throw std::runtime_error("memfd_create failed");
    // Appending keeps concurrent writers from landing on the same offset.
    fcntl(fd_, F_SETFL, O_APPEND);
    previousSink_ = Log::setSink(sink_);
    previousFd_ = Log::setStandardErrorFd(fd_);
    previousVerbose_ = Log::verbose.exchange(verbose);
}

LogCapture::~LogCapture() {
    Log::verbose.store(previousVerbose_);
    Log::setStandardErrorFd(previousFd_);
    Log::setSink(previousSink_);
    ::close(fd_);
}

std::vector<LogRecord> LogCapture::matching(std::string_view fragment) const {
    std::vector<LogRecord> out;
    for (auto& r : records())
        if (r.message.find(fragment) != std::string::npos)
            out.push_back(r);
    return out;
}

bool LogCapture::waitForMatches(std::string_view fragment, std::size_t count,
                                std::chrono::milliseconds timeout) const {
    // Polls `matching` through `eventually` until the count is reached or the timeout passes.
    return eventually([&] { return matching(fragment).size() >= count; }, timeout);
}

std::string LogCapture::standardError() const {
    struct stat st {};
    if (fstat(fd_, &st) != 0)
        return {};
    // The size comes from fstat and the bytes from pread at offset 0, which leaves the append-mode
    // offset alone; a short read shrinks the string.
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    ssize_t n = pread(fd_, out.data(), out.size(), 0);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

} // namespace zelto::test
