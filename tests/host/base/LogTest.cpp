/*
 * Checks how the loggers under Log turn one call into output, using a LogCapture that collects
 * both the standard-error text and the records sent to the sink. event writes a "[zelto] " line
 * and an info record. trace always records but writes to standard error only when the capture is
 * verbose. v does nothing unless verbose, and then it records at debug level. The printf-style
 * info and error calls only record. Other tests cover dropping records when no sink is set,
 * Log::escape, and keeping lines whole across threads.
 */
#include "host/base/Log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/LogCapture.h"

namespace zelto {
namespace {

TEST(Log, EventWritesThePrefixedLineAndAnInfoRecord) {
    test::LogCapture log;
    Log::auth.event("pairing PIN: random — see the menu bar");
    // The em dash is a multi-byte UTF-8 sequence, and it has to come through unchanged in both the
    // line and the record.
    EXPECT_EQ(log.standardError(), "[zelto] pairing PIN: random — see the menu bar\n");
    auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::info);
    EXPECT_EQ(records[0].subsystem, Log::subsystem);
    EXPECT_EQ(records[0].category, "auth");
    EXPECT_EQ(records[0].message, "pairing PIN: random — see the menu bar");
}

TEST(Log, StandardErrorLinesCarryTheMessageExactly) {
    struct Case {
        std::string message;
        std::string line;
    };
    // Nothing in the message is escaped; only the prefix and a newline are added. The NUL case is
    // built with explicit lengths so the NUL survives: 10 message bytes become 8 + 10 + 1 = 19
    // line bytes.
    const std::vector<Case> cases = {
        {"", "[zelto] \n"},
        {"two\nlines", "[zelto] two\nlines\n"},
        {"tab\tand\r", "[zelto] tab\tand\r\n"},
        {std::string("nul\0inside", 10), std::string("[zelto] nul\0inside\n", 19)},
    };
    for (const auto& c : cases) {
        // A new capture for each case, so each case checks exactly one line and one record.
        test::LogCapture log;
        Log::server.event(c.message);
        EXPECT_EQ(log.standardError(), c.line);
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_EQ(log.records()[0].message, c.message);
    }
}

TEST(Log, TraceLinesReachTheJournalAlwaysAndStandardErrorOnlyWhenVerbose) {
    for (const bool verbose : {false, true}) {
        test::LogCapture log(verbose);
        Log::auth.trace("hello: device=iPad");
        // Verbosity only decides the standard-error line: the record below is the same in both
        // passes, at info level.
        EXPECT_EQ(log.standardError(), verbose ? "[zelto] hello: device=iPad\n" : "") << verbose;
        ASSERT_EQ(log.records().size(), 1u) << verbose;
        EXPECT_EQ(log.records()[0].level, LogLevel::info);
        EXPECT_EQ(log.records()[0].category, "auth");
        EXPECT_EQ(log.records()[0].message, "hello: device=iPad");
    }
}

TEST(Log, VerboseLinesAppearOnlyWithTheSwitchOn) {
    {
        // Unlike trace, v with the switch off leaves neither a line nor a record.
        test::LogCapture log(/*verbose=*/false);
        Log::server.v("connection ready: 192.0.2.10");
        EXPECT_EQ(log.standardError(), "");
        EXPECT_TRUE(log.records().empty());
    }
    {
        test::LogCapture log(/*verbose=*/true);
        Log::server.v("connection ready: 192.0.2.10");
        EXPECT_EQ(log.standardError(), "[zelto] connection ready: 192.0.2.10\n");
        ASSERT_EQ(log.records().size(), 1u);
        // v records at debug level, whereas event and trace record at info.
        EXPECT_EQ(log.records()[0].level, LogLevel::debug);
        EXPECT_EQ(log.records()[0].category, "server");
    }
}

TEST(Log, FixedFormatLinesReachOnlyTheSystemLog) {
    // Even with verbose on, the formatted calls write nothing to standard error.
    test::LogCapture log(/*verbose=*/true);
    Log::stream.error("stream %u failed: %s", 7u, "display 3 not found");
    Log::relay.info("relay listener failed to open port %hu", static_cast<unsigned short>(47901));
    // A 1000-character argument checks that the formatted message comes out whole rather than cut
    // at some buffer size.
    std::string longText(1000, 'x');
    Log::agent.error("host store write failed (%s): %s", "agent-catalog.json", longText.c_str());
    EXPECT_EQ(log.standardError(), "");
    auto records = log.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].level, LogLevel::error);
    EXPECT_EQ(records[0].message, "stream 7 failed: display 3 not found");
    EXPECT_EQ(records[1].level, LogLevel::info);
    EXPECT_EQ(records[1].message, "relay listener failed to open port 47901");
    EXPECT_EQ(records[2].message, "host store write failed (agent-catalog.json): " + longText);
}

TEST(Log, EveryCategoryLoggerReportsTheSubsystemAndItsCategory) {
    const std::vector<std::pair<const Logger*, std::string>> table = {
        {&Log::server, "server"},       {&Log::auth, "auth"},
        {&Log::stream, "stream"},       {&Log::input, "input"},
        {&Log::agent, "agent"},         {&Log::relay, "relay"},
        {&Log::clipboard, "clipboard"}, {&Log::audio, "audio"},
        {&Log::file, "file"},           {&Log::app, "app"},
    };
    EXPECT_TRUE(Log::subsystem.ends_with(".host"));
    for (const auto& [logger, category] : table) {
        EXPECT_EQ(logger->subsystem(), Log::subsystem);
        EXPECT_EQ(logger->category(), category);
    }
}

TEST(Log, WithoutASinkRecordsAreDroppedButStandardErrorStillWritten) {
    test::LogCapture log;
    // setSink hands back the sink it replaces, and that sink is restored before the checks so the
    // capture sees what was recorded meanwhile.
    auto previous = Log::setSink(nullptr);
    Log::app.event("still here");
    Log::app.error("dropped %d", 1);
    Log::setSink(previous);
    EXPECT_EQ(log.standardError(), "[zelto] still here\n");
    EXPECT_TRUE(log.records().empty());
}

TEST(Log, EscapeMakesControlCharactersVisible) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"iPad", "iPad"},
        {"", ""},
        {"line\nbreak", "line\\nbreak"},
        {"cr\rtab\t", "cr\\rtab\\t"},
        {"\x1B[31mred", "\\x1B[31mred"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"del\x7F", "del\\x7F"},
        {"next\xC2\x85line", "next\\u0085line"},
        {"csi\xC2\x9B", "csi\\u009B"},
        {"Ä é — 日本", "Ä é — 日本"},
        {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},
        {"back\\slash", "back\\slash"},
        {"trailing\xC2", "trailing\xC2"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Log::escape(c.in), c.out) << c.in;
}

// 8 threads each write 50 lines of 200 identical letters, so a whole line is the 8-byte prefix
// plus 200 bytes, 208 in all, and 400 lines are expected.
TEST(Log, LinesFromManyThreadsStayWhole) {
    test::LogCapture log(/*verbose=*/true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            std::string body(200, static_cast<char>('a' + t));
            for (int i = 0; i < 50; ++i)
                (i % 2 ? Log::server : Log::agent).v(body);
        });
    for (auto& t : threads)
        t.join();
    std::string all = log.standardError();
    std::size_t lines = 0;
    // Every segment must end in a newline; one left without it would mean a line was cut.
    for (std::size_t pos = 0; pos < all.size(); ++lines) {
        auto end = all.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        std::string line = all.substr(pos, end - pos);
        ASSERT_EQ(line.size(), 208u);
        EXPECT_EQ(line.substr(0, 8), "[zelto] ");
        // All 200 body bytes equal the first one, so no other thread's bytes were spliced into
        // this line.
        EXPECT_EQ(line.find_first_not_of(line[8], 8), std::string::npos);
        pos = end + 1;
    }
    EXPECT_EQ(lines, 400u);
    EXPECT_EQ(log.records().size(), 400u);
}

} // namespace
} // namespace zelto
