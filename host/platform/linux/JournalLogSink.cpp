/*
 * Sends each log record to the systemd journal as separate structured fields, with the log level
 * mapped to a syslog priority.
 */
#include "host/platform/linux/JournalLogSink.h"

#include <string>
#include <syslog.h>
#include <systemd/sd-journal.h>

namespace zelto {

namespace {

int priorityOf(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return LOG_DEBUG;
    case LogLevel::info:
        return LOG_INFO;
    case LogLevel::error:
        return LOG_ERR;
    }
    // Reached only by a value outside the enum's three levels; such a record is logged at info
    // priority.
    return LOG_INFO;
}

} // namespace

void JournalLogSink::write(LogLevel level, std::string_view subsystem, std::string_view category,
                           std::string_view message) {
    // Passed as counted fields, never as a format: the message may contain '%' and NUL bytes.
    std::string fields[] = {
        "MESSAGE=" + std::string(message),
        "PRIORITY=" + std::to_string(priorityOf(level)),
        "SYSLOG_IDENTIFIER=zelto-host",
        "ZELTO_SUBSYSTEM=" + std::string(subsystem),
        "ZELTO_CATEGORY=" + std::string(category),
    };
    // The iovecs point into fields, which lives until sd_journal_sendv returns. Its result is
    // ignored, so without a journal the record is simply dropped.
    iovec vec[std::size(fields)];
    for (std::size_t i = 0; i < std::size(fields); ++i)
        vec[i] = {fields[i].data(), fields[i].size()};
    (void)sd_journal_sendv(vec, static_cast<int>(std::size(fields)));
}

} // namespace zelto
