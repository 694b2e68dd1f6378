#include "host/media/DeferredClipboardSync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelto {
namespace {

// The calls a made sync received, in order.
class RecordingSync final : public ClipboardSync {
public:
    void start() override { record("start"); }
    void stop() override { record("stop"); }
    void apply(const ClipboardPayload& payload) override {
        record("apply " + std::get<ClipboardContent::Text>(payload.content.value).text);
    }
    std::optional<ClipboardPayload> currentPayload() override {
        record("read");
        return ClipboardPayload{ClipboardContent{ClipboardContent::Text{"on the desktop"}}};
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// A sync still being made (a compositor slow to open the clipboard): calls made meanwhile reach it
// once made, in call order, and a read waits for it. A maker that makes nothing or throws leaves a
// clipboard that reads nothing.
TEST(DeferredClipboardSync, CallsReachTheSyncOnceMadeInOrderAndAReadWaitsForIt) {
    struct Case {
        const char* name;
        bool makes;
        bool throws;
    };
    for (const Case c : {Case{"made", true, false}, Case{"nothing made", false, false},
                         Case{"the maker throws", false, true}}) {
        SCOPED_TRACE(c.name);
        auto made = std::make_shared<RecordingSync>();
        std::promise<void> open;
        auto opened = open.get_future().share();
        auto sync = std::make_shared<DeferredClipboardSync>(
            [&, opened]() -> std::shared_ptr<ClipboardSync> {
                opened.wait();
                if (c.throws)
                    throw std::runtime_error("no clipboard");
                return c.makes ? made : nullptr;
            });
        sync->start();
        sync->apply(ClipboardPayload{ClipboardContent{ClipboardContent::Text{"from the phone"}}});
        auto read = std::async(std::launch::async, [&] { return sync->currentPayload(); });
        EXPECT_EQ(read.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
            << "read before the sync was made";
        sync->stop();
        open.set_value();
        const auto payload = read.get();
        EXPECT_EQ(payload.has_value(), c.makes);
        sync.reset(); // waits for the calls queued for the made sync
        // The read runs on its caller's thread, beside the queued calls.
        auto calls = made->calls();
        const auto reads = std::erase(calls, "read");
        EXPECT_EQ(reads, c.makes ? 1u : 0u);
        if (c.makes)
            EXPECT_EQ(calls, (std::vector<std::string>{"start", "apply from the phone", "stop"}));
        else
            EXPECT_TRUE(calls.empty());
    }
}

} // namespace
} // namespace zelto
