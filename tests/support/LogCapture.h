#pragma once
// Captures everything the host logs while it is alive: system-log records through a recording
// sink, and the exact bytes written to standard error through an in-memory file. Restores the
// previous sink, descriptor and verbose switch when destroyed.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/base/Log.h"
#include "tests/support/Eventually.h"

namespace zelto::test {

struct LogRecord {
    LogLevel level;
    std::string subsystem;
    std::string category;
    std::string message;
};

class RecordingLogSink final : public LogSink {
public:
    void write(LogLevel level, std::string_view subsystem, std::string_view category,
               std::string_view message) override;
    std::vector<LogRecord> records() const;

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

class LogCapture {
public:
    explicit LogCapture(bool verbose = false);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const { return sink_->records(); }
    // Records whose message contains `fragment`.
    std::vector<LogRecord> matching(std::string_view fragment) const;
    // Whether at least `count` records contain `fragment` within `timeout`. For a line written on
    // another thread after the event the test waited for; check the exact count after it, so a
    // line written twice still fails.
    bool waitForMatches(std::string_view fragment, std::size_t count = 1,
                        std::chrono::milliseconds timeout = kEventuallyTimeout) const;
    // Every byte written to standard error so far.
    std::string standardError() const;

private:
    std::shared_ptr<RecordingLogSink> sink_;
    std::shared_ptr<LogSink> previousSink_;
    int fd_;
    int previousFd_;
    bool previousVerbose_;
};

} // namespace zelto::test
