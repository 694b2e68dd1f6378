#include "host/platform/linux/JournalLogSink.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/LogCapture.h"

namespace zelto {
namespace {

// The journal may be absent on the machine that runs the tests: writing must then be a silent
// no-op, for every level and for messages that would trip a format string.
TEST(JournalLogSink, WritesEveryLevelWithoutFailingWhenThereIsNoJournal) {
    test::LogCapture capture(/*verbose=*/true);
    auto journal = std::make_shared<JournalLogSink>();
    for (auto level : {LogLevel::debug, LogLevel::info, LogLevel::error})
        journal->write(level, Log::subsystem, "app", "100% %s %n\nsecond line");
    auto previous = Log::setSink(journal);
    Log::app.event("through the facility");
    Log::app.error("code %d", 7);
    Log::setSink(previous);
    EXPECT_EQ(capture.standardError(), "[zelto] through the facility\n");
}

} // namespace
} // namespace zelto
