// How commands reach an event thread that sleeps in poll(): woken, run in order, answered, and
// refused once the thread has finished, so no caller waits for ever.
#include "host/platform/linux/CommandInbox.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelto {
namespace {

TEST(CommandInboxTest, AnEventThreadAnswersInOrderUntilItFinishes) {
    CommandInbox inbox;
    ASSERT_TRUE(inbox.ready());
    std::atomic<bool> stopping{false};
    std::vector<int> ran; // event thread only until joined
    // An event thread as the clipboards run one: it sleeps in poll() with no timeout, so only the
    // inbox's wake-up gets it to the commands.
    std::thread eventThread([&] {
        while (true) {
            inbox.runAll();
            if (stopping)
                break;
            pollfd wake{inbox.wakeFd(), POLLIN, 0};
            ::poll(&wake, 1, -1);
            if (wake.revents & POLLIN)
                inbox.clearWake();
        }
        inbox.finish();
    });

    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(inbox.post([&ran, i] { ran.push_back(i); }));
    // Answered on the event thread, after what was posted before.
    const auto answer = inbox.ask<std::string>([&ran] { return std::to_string(ran.size()); });
    EXPECT_EQ(answer, std::optional<std::string>("3"));

    stopping = true;
    EXPECT_TRUE(inbox.post([] {}));
    eventThread.join();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    // Finished: refused at once rather than left waiting.
    EXPECT_FALSE(inbox.post([&ran] { ran.push_back(99); }));
    EXPECT_EQ(inbox.ask<int>([] { return 1; }), std::nullopt);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

TEST(CommandInboxTest, CommandsPostedBeforeTheFinishStillRun) {
    CommandInbox inbox;
    bool ran = false;
    EXPECT_TRUE(inbox.post([&ran] { ran = true; }));
    inbox.finish();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(inbox.post([] {}));
}

} // namespace
} // namespace zelto
