#include "host/app/ClientActivations.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/CallRecorder.h"
#include "tests/support/FakeWindowControl.h"

namespace zelto {
namespace {

// A desktop that brings forward the applications it is told run.
class FakeAppActivation final : public AppActivation {
public:
    bool bringForward(const std::string& appID) override {
        calls.record("bringForward:" + appID);
        return appID != "org.example.Gone";
    }
    std::string activationToken(const std::string& appID) override { return "token-" + appID; }
    test::CallRecorder calls;
};

TEST(ClientActivationsTest, TheLastActivationForAClientIsMadeAgainOnRequest) {
    auto record = std::make_shared<ClientActivations>();
    auto desktop = std::make_shared<FakeAppActivation>();
    auto windows = std::make_shared<test::FakeWindowControl>();
    RecordingAppActivation apps(desktop, record);
    RecordingWindowControl control(windows, record);

    EXPECT_TRUE(apps.bringForward("org.example.Editor"));
    EXPECT_EQ(apps.activationToken("org.example.Editor"), "token-org.example.Editor");
    record->handBack();
    ASSERT_TRUE(desktop->calls.waitForCount(2));
    EXPECT_EQ(desktop->calls.calls(),
              (std::vector<std::string>{"bringForward:org.example.Editor",
                                        "bringForward:org.example.Editor"}));

    // A window raised for a stream is the last now; an application the desktop could not bring
    // forward does not count.
    control.activate(4242);
    EXPECT_FALSE(apps.bringForward("org.example.Gone"));
    record->handBack();
    ASSERT_TRUE(windows->calls.waitForCount(2));
    EXPECT_EQ(windows->calls.calls(), (std::vector<std::string>{"activate:4242", "activate:4242"}));
    EXPECT_EQ(desktop->calls.count(), 3u);

    // The rest of the window control is the desktop's own.
    windows->calls.clear();
    EXPECT_EQ(control.listWindows().size(), windows->listWindows().size());
    EXPECT_TRUE(windows->calls.calls().empty());
}

// A hand-back asked for before the desktop answered for a bring-forward (the compositor raised
// the window and then gave the panel the focus) is made once that bring-forward is recorded, and
// only for it.
TEST(ClientActivationsTest, AHandBackBeforeAnythingIsRecordedWaitsForTheNextRecord) {
    auto record = std::make_shared<ClientActivations>();
    auto desktop = std::make_shared<FakeAppActivation>();
    auto windows = std::make_shared<test::FakeWindowControl>();
    RecordingAppActivation apps(desktop, record);
    RecordingWindowControl control(windows, record);

    record->handBack();
    EXPECT_FALSE(apps.bringForward("org.example.Gone"));
    EXPECT_TRUE(apps.bringForward("org.example.Editor"));
    ASSERT_TRUE(desktop->calls.waitForCount(3));
    // Spent: the next records are not made again until asked.
    EXPECT_TRUE(apps.bringForward("org.example.Viewer"));
    control.activate(4242);
    record->handBack();
    // The queue runs in order: once this hand-back has run, so has anything queued before it.
    ASSERT_TRUE(windows->calls.waitForCount(2));
    EXPECT_EQ(desktop->calls.calls(), (std::vector<std::string>{
                                          "bringForward:org.example.Gone",
                                          "bringForward:org.example.Editor",
                                          "bringForward:org.example.Editor",
                                          "bringForward:org.example.Viewer",
                                      }));
}

} // namespace
} // namespace zelto
