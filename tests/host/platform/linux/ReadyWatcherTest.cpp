// The thread a capture keeps to say a picture may be there. It polls the capture's socket without
// reading it (the capture's look reads it), so once it has told, it must wait disarmed for a rearm
// however long the bytes stay unread: a watcher that polled the socket while disarmed would wake
// again and again, a core spent on a thread that only says what was said.
#include "host/platform/linux/ReadyWatcher.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "tests/support/Eventually.h"

namespace zelto {
namespace {

TEST(ReadyWatcherTest, DisarmedItWaitsForARearmWhileUnreadBytesWait) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // Bytes for the owner, which never reads them here.
    ASSERT_EQ(::write(ends[1], "x", 1), 1);

    std::atomic<int> returns{0}; // every return of wait
    std::atomic<int> told{0};
    ReadyWatcher watcher;
    // The loop every capture runs: tell once, then wait disarmed until a rearm.
    const auto watch = [&] {
        bool armed = true;
        while (true) {
            const auto woke = watcher.wait(ends[0], armed);
            ++returns;
            if (woke.end)
                return;
            if (woke.woken) {
                armed = true;
                continue;
            }
            if (!armed || !woke.socket)
                continue;
            armed = false;
            watcher.tell();
        }
    };
    ASSERT_TRUE(watcher.start([&] { ++told; }, watch));

    ASSERT_TRUE(test::eventually([&] { return told.load() == 1; }));
    // Disarmed: the unread bytes wake it no more.
    EXPECT_TRUE(test::staysFalse([&] { return returns.load() > 1; }, test::kQuietWindow))
        << returns.load() << " wakes while disarmed";

    // A rearm wakes it once, and the bytes still there are told once more.
    watcher.wake();
    ASSERT_TRUE(test::eventually([&] { return told.load() == 2; }));
    EXPECT_TRUE(test::staysFalse([&] { return returns.load() > 3; }, test::kQuietWindow))
        << returns.load() << " wakes after one rearm";
    EXPECT_EQ(told.load(), 2);

    watcher.stop();
    EXPECT_FALSE(watcher.running());
    ::close(ends[0]);
    ::close(ends[1]);
}

} // namespace
} // namespace zelto
