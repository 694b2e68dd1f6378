/*
 * Checks when an upload backlog holds the client's reading: the hold starts once the bytes handed
 * over pass the limit, and it ends once writing brings them down to half the limit. HeldSink
 * stands in as the client. It counts every hold it gives out, and it counts the holds still alive
 * through the deleter of the shared_ptr it returns.
 */
#include "host/services/files/UploadBacklog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/host/services/files/FileTestSink.h"

namespace zelto {
namespace {

// A client whose reading can be held: counts the holds alive.
class HeldSink final : public StreamOutputSink {
public:
    void send(const ControlMessage&) override {}
    void sendFrame(FrameType, Bytes, bool) override {}
    void sendVideo(VideoPacket, bool) override {}
    bool isBackpressured() override { return false; }
    std::shared_ptr<void> holdReading() override {
        ++taken;
        ++alive;
        // The pointer is null, but the deleter still runs when the last copy is dropped, so alive
        // falls exactly when the backlog releases the hold.
        return std::shared_ptr<void>(nullptr, [this](void*) { --alive; });
    }
    int taken = 0;
    int alive = 0;
};

TEST(UploadBacklog, TheClientsReadingIsHeldPastTheLimitAndFreedAtHalfOfIt) {
    auto sink = std::make_shared<HeldSink>();
    UploadBacklog backlog(100);
    struct Step {
        const char* what;
        int add; // bytes handed over (positive) or written (negative)
        std::size_t bytes;
        int holds; // holds alive after the step
    };
    const Step steps[] = {
        {"under the limit", 60, 60, 0},
        {"at the limit", 40, 100, 0},
        {"past it: held", 1, 101, 1},
        {"more while held: still one hold", 70, 171, 1},
        {"written down to above half", -120, 51, 1},
        {"at half: freed", -1, 50, 0},
        {"past the limit again in one chunk", 60, 110, 1},
        {"all written", -110, 0, 0},
    };
    // With a limit of 100: 101 bytes takes a hold, 171 keeps that same hold, 51 still keeps it,
    // and 50 (half of 100) releases it. A single 60-byte add from 50 reaches 110 and takes a new
    // hold.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.add > 0)
            backlog.add(static_cast<std::size_t>(s.add), sink);
        else
            backlog.remove(static_cast<std::size_t>(-s.add));
        EXPECT_EQ(backlog.bytes(), s.bytes);
        EXPECT_EQ(sink->alive, s.holds);
        EXPECT_EQ(backlog.holding(), s.holds == 1);
    }
    // Two holds in all, one taken at 101 bytes and one at 110, so bytes added while already held
    // never take a second hold.
    EXPECT_EQ(sink->taken, 2);
}

TEST(UploadBacklog, AClientAlreadyGoneOrThatHoldsNothingStillCounts) {
    std::weak_ptr<StreamOutputSink> gone;
    auto holdsNothing = std::make_shared<test::FileTestSink>();
    // A client whose weak pointer has expired, and a FileTestSink client, still leave holding()
    // following the byte count: with limit 10, adding 20 sets it and writing 20 clears it.
    for (const auto& client : {gone, std::weak_ptr<StreamOutputSink>(holdsNothing)}) {
        UploadBacklog backlog(10);
        backlog.add(20, client);
        EXPECT_TRUE(backlog.holding());
        backlog.remove(20);
        EXPECT_FALSE(backlog.holding());
        EXPECT_EQ(backlog.bytes(), 0u);
    }
}

} // namespace
} // namespace zelto
