#pragma once
// The host's one logging facility: ten category loggers under one subsystem, a process-wide
// verbose switch, and two ways to write.
//
// - `event` and `v` write the message to the system log and, as "[zelto] " + message + "\n", to
//   standard error in a single write. `v` writes only while `Log::verbose` is on.
// - `trace` writes the message to the system log always and the "[zelto] " line only while
//   `Log::verbose` is on: the steps of a protocol and other detail that belong in the journal but
//   would bury, on a terminal, the few lines a person running the host looks for (a device paired,
//   connected or gone, a failure and its reason).
// - `info` and `error` take a fixed printf-style format and reach the system log alone.
// - `alert` takes such a format, reaches the system log at error level and also writes the
//   "[zelto] " line: for failures whoever runs the host must see even without the journal.
//
// The system log is whatever `LogSink` is installed (the journal in the real host, a recorder in
// tests); with none installed those records are dropped.
//
// Threads: any thread may log at any time; the installed sink is swapped under a lock and each
// line reaches standard error in one write.
//
// Texts that come from a peer (device names, paths a client sent) go through `Log::escape` before
// they are put into a line, so a client cannot forge or break up log lines.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace zelto {

enum class LogLevel { debug, info, error };

// Where system-log records go. Implementations must accept calls from any thread at once.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(LogLevel level, std::string_view subsystem, std::string_view category,
                       std::string_view message) = 0;
};

class Logger {
public:
    constexpr explicit Logger(const char* category) : category_(category) {}

    std::string_view subsystem() const;
    std::string_view category() const { return category_; }

    // Always: system log at info level, and the "[zelto] " line on standard error.
    void event(std::string_view message) const;
    // Only while Log::verbose is on: system log at debug level, and the "[zelto] " line.
    void v(std::string_view message) const;
    // System log at info level always; the "[zelto] " line only while Log::verbose is on.
    void trace(std::string_view message) const;

    // Fixed-format lines for the system log alone.
    void info(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void error(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    // Error level in the system log, and the "[zelto] " line on standard error.
    void alert(const char* format, ...) const __attribute__((format(printf, 2, 3)));

private:
    const char* category_;
};

struct Log {
    // The application identifier; every category logs under it.
    static constexpr std::string_view subsystem = "app.zelto.host";

    // Switched on by the entry point for --verbose; read by Logger::v from any thread.
    static inline std::atomic<bool> verbose{false};

    static constexpr Logger server{"server"};
    static constexpr Logger auth{"auth"};
    static constexpr Logger stream{"stream"};
    static constexpr Logger input{"input"};
    static constexpr Logger agent{"agent"};
    static constexpr Logger relay{"relay"};
    static constexpr Logger clipboard{"clipboard"};
    static constexpr Logger audio{"audio"};
    static constexpr Logger file{"file"};
    static constexpr Logger app{"app"};

    // Installs the system-log back end (nullptr drops records). Returns the previous one.
    static std::shared_ptr<LogSink> setSink(std::shared_ptr<LogSink> sink);
    // The descriptor that receives the "[zelto] " lines; 2 unless a test redirects it. Returns the
    // previous one.
    static int setStandardErrorFd(int fd);

    // A peer-supplied text made safe for a log line: control characters (C0, DEL, C1) become
    // visible escapes ("\n", "\r", "\t", "\x1B", "\u0085"); everything else is kept.
    static std::string escape(std::string_view peerText);
};

} // namespace zelto
