// The GNOME provider keeps its look at the desktop on its own queue: asked through requestContent
// the look runs there and answers (without a GNOME session, with the reason), and the look made
// from any other thread aborts in debug builds, naming itself and the queue.
#include "host/platform/gnome/GnomeScreenContent.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace zelto {
namespace {

using namespace std::chrono_literals;

// The look at the desktop is the providers' own (protected in the base): reached here as any
// code of the base's family could reach it, without the hop onto the queue.
struct LookOffTheQueue : WaylandScreenContent {
    static ShareableContent read(WaylandScreenContent& content) {
        return (content.*(&LookOffTheQueue::readContent))();
    }
};

TEST(GnomeScreenContent, ARequestLooksOnTheProvidersQueueAndAnswers) {
    auto content = std::make_shared<GnomeScreenContent>(nullptr);
    std::promise<ContentResult> answered;
    content->requestContent([&](ContentResult result) { answered.set_value(std::move(result)); });
    auto answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
    const auto result = answer.get();
    EXPECT_TRUE(result.content || !result.error.empty());
}

#if ZELTO_DEBUG_CHECKS
TEST(GnomeScreenContentDeathTest, TheLookAbortsOffTheProvidersQueue) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto content = std::make_shared<GnomeScreenContent>(nullptr);
    EXPECT_DEATH(LookOffTheQueue::read(*content),
                 "readContent runs only on queue \"zelto.gnome\", but was called from a thread "
                 "of no queue");
}
#endif

} // namespace
} // namespace zelto
