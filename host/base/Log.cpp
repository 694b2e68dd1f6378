#include "host/base/Log.h"

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

#include "host/base/Guarded.h"
#include "host/base/WriteAll.h"
#include "kit/base/AsciiText.h"

namespace zelto {

namespace {

// The sink is swapped rarely (start-up, tests) and read for every line; a mutex keeps the swap
// and the copy ordered (libstdc++ 12's atomic shared_ptr unlocks with a relaxed store).
struct SinkSlot {
    Mutex mutex;
    std::shared_ptr<LogSink> sink ZELTO_GUARDED_BY(mutex);
};

SinkSlot& sinkSlot() {
    static SinkSlot slot;
    return slot;
}

std::shared_ptr<LogSink> currentSink() {
    SinkSlot& slot = sinkSlot();
    LockGuard lock(slot.mutex);
    return slot.sink;
}

std::atomic<int> standardErrorFd{STDERR_FILENO};

constexpr std::string_view kStandardErrorPrefix = "[zelto] ";

void toSink(LogLevel level, std::string_view category, std::string_view message) {
    if (auto sink = currentSink())
        sink->write(level, Log::subsystem, category, message);
}

// One write per line so lines of different threads never interleave inside each other; the loop
// only continues a write the kernel cut short.
void toStandardError(std::string_view message) {
    std::string line;
    line.reserve(kStandardErrorPrefix.size() + message.size() + 1);
    line.append(kStandardErrorPrefix).append(message).push_back('\n');
    writeAll(standardErrorFd.load(), line); // a log line that cannot be written is dropped
}

// Formats a printf-style message over the caller's arguments: once into a short buffer, and again
// into one of the right size when that was too small. Each print goes through its own copy of
// `args`, so the caller's list stays untouched until its va_end.
std::string formatted(const char* format, va_list& args) {
    auto print = [&](char* buffer, std::size_t size) {
        va_list copy;
        va_copy(copy, args);
        int n = std::vsnprintf(buffer, size, format, copy);
        va_end(copy);
        return n;
    };
    char small[256];
    int n = print(small, sizeof small);
    if (n < 0)
        return format;
    if (static_cast<std::size_t>(n) < sizeof small)
        return std::string(small, static_cast<std::size_t>(n));
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    print(out.data(), out.size());
    out.resize(static_cast<std::size_t>(n));
    return out;
}

} // namespace

std::string_view Logger::subsystem() const {
    return Log::subsystem;
}

void Logger::event(std::string_view message) const {
    toSink(LogLevel::info, category_, message);
    toStandardError(message);
}

void Logger::v(std::string_view message) const {
    if (!Log::verbose.load(std::memory_order_relaxed))
        return;
    toSink(LogLevel::debug, category_, message);
    toStandardError(message);
}

void Logger::trace(std::string_view message) const {
    toSink(LogLevel::info, category_, message);
    if (Log::verbose.load(std::memory_order_relaxed))
        toStandardError(message);
}

void Logger::info(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    std::string message = formatted(format, args);
    va_end(args);
    toSink(LogLevel::info, category_, message);
}

void Logger::error(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    std::string message = formatted(format, args);
    va_end(args);
    toSink(LogLevel::error, category_, message);
}

void Logger::alert(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    std::string message = formatted(format, args);
    va_end(args);
    toSink(LogLevel::error, category_, message);
    toStandardError(message);
}

std::shared_ptr<LogSink> Log::setSink(std::shared_ptr<LogSink> sink) {
    SinkSlot& slot = sinkSlot();
    LockGuard lock(slot.mutex);
    slot.sink.swap(sink);
    return sink;
}

int Log::setStandardErrorFd(int fd) {
    return standardErrorFd.exchange(fd);
}

std::string Log::escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            appendHexByte(out, c, HexCase::upper);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080...U+009F in UTF-8: terminals act on some of these (CSI, NEL).
            auto cp = static_cast<unsigned char>(text[i + 1]);
            out += "\\u00";
            appendHexByte(out, cp, HexCase::upper);
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

} // namespace zelto
