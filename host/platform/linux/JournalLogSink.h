#pragma once
// The system log of the host: records go to the systemd journal with the priority of their level,
// the application identifier and the category as fields of their own. Without a journal (no
// journald socket, as in containers) records are dropped silently; standard error is unaffected.
//
// Threads: `write` from any thread at once; each record is one sd_journal_sendv call.
#include "host/base/Log.h"

namespace zelto {

class JournalLogSink final : public LogSink {
public:
    // Any thread, at any time.
    void write(LogLevel level, std::string_view subsystem, std::string_view category,
               std::string_view message) override;
};

} // namespace zelto
