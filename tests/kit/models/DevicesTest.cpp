/*
 * Exercises the JSON coding of the device records DeviceInfo, DisplayInfo, WindowInfo and
 * RunningAppInfo through the jsontest helpers fromJson, toCompactJson, hasKey, decodeError and
 * expectRoundTrip. Each test either decodes a literal document or encodes a value, then checks
 * value equality or the exact compact text. The expected texts show keys in sorted order. Together
 * the tests pin down which members are required, how absent optionals are left out, how
 * identifiers are normalized and which integer ranges the decoder enforces.
 */
#include "kit/models/Devices.h"

#include "tests/kit/json/JsonTestSupport.h"

namespace zelto {
namespace {

using namespace jsontest;

// Parsed from upper-case text, and the first test expects lower-case input to decode to an equal
// Uuid.
const Uuid kDevice = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

TEST(DeviceInfo, LowerCaseIdReadsAndWritesBackUpperCase) {
    // The id arrives in lower case, yet the value equals kDevice, so parsing ignores letter case.
    // The encoded text below is upper case, so a round trip does not keep the input spelling.
    const auto d = fromJson<DeviceInfo>(R"({"name":"Phone","model":"iPhone15,2",)"
                                        R"("osVersion":"17.1","deviceID":)"
                                        R"("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"})");
    EXPECT_EQ(d, (DeviceInfo{"Phone", "iPhone15,2", "17.1", kDevice}));
    EXPECT_EQ(toCompactJson(d), R"({"deviceID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
                                R"("model":"iPhone15,2","name":"Phone","osVersion":"17.1"})");
}

TEST(DeviceInfo, MissingOrNullIdFails) {
    for (const char* doc : {R"({"name":"a","model":"b","osVersion":"c"})",
                            R"({"name":"a","model":"b","osVersion":"c","deviceID":null})"}) {
        // An absent member and an explicit null both fail, and the error path names only the
        // offending member.
        const auto e = decodeError([&] { fromJson<DeviceInfo>(doc); });
        EXPECT_EQ(e.path(), std::vector<std::string>{"deviceID"}) << doc;
    }
}

TEST(DeviceInfo, ExtraMembersAreIgnored) {
    const auto d = fromJson<DeviceInfo>(R"({"extra":1,"name":"a","model":"b","osVersion":"c",)"
                                        R"("deviceID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})");
    EXPECT_EQ(d, (DeviceInfo{"a", "b", "c", kDevice}));
}

TEST(DisplayInfo, WholeScaleReadsAsDoubleAndEveryFieldCounts) {
    // The document below writes scale as the whole number 2, which must decode to 2.0. Changing
    // scale or isMain alone breaks equality, so every field takes part in ==.
    const DisplayInfo main{1, "Built-in", 3024, 1964, 2.0, true};
    EXPECT_EQ(fromJson<DisplayInfo>(R"({"id":1,"name":"Built-in","pixelWidth":3024,)"
                                    R"("pixelHeight":1964,"scale":2,"isMain":true})"),
              main);
    DisplayInfo other = main;
    other.scale = 1.0;
    EXPECT_NE(main, other);
    other = main;
    other.isMain = false;
    EXPECT_NE(main, other);
    expectRoundTrip(main);
}

TEST(WindowInfo, AbsentBundleIdIsLeftOutAndNullReadsAbsent) {
    const WindowInfo w{.id = 4711,
                       .title = "Untitled",
                       .appBundleID = std::nullopt,
                       .appName = "TextEdit",
                       .frame = Rect{-800, 120, 640, 480},
                       .isOnScreen = true};
    // The nullopt bundle id is left out entirely rather than written as null. The frame encodes as
    // origin and size pairs of doubles, so -800 becomes -800.0.
    const std::string text = toCompactJson(w);
    EXPECT_FALSE(hasKey(text, "appBundleID")) << text;
    EXPECT_NE(text.find(R"("frame":[[-800.0,120.0],[640.0,480.0]])"), std::string::npos);
    // Reading an explicit null bundle id gives nullopt, equal to the absent value encoded above.
    EXPECT_EQ(fromJson<WindowInfo>(R"({"id":4711,"title":"Untitled","appBundleID":null,)"
                                   R"("appName":"TextEdit","frame":[[-800,120],[640,480]],)"
                                   R"("isOnScreen":true})"),
              w);
    expectRoundTrip(w);
    WindowInfo withBundle = w;
    withBundle.appBundleID = "com.apple.TextEdit";
    EXPECT_NE(w, withBundle);
    expectRoundTrip(withBundle);
}

TEST(RunningAppInfo, EmptyIconIsPresentAndUnequalToNoIcon) {
    const RunningAppInfo none{"com.apple.Terminal", "Terminal", 501, 2, std::nullopt};
    const RunningAppInfo empty{"com.apple.Terminal", "Terminal", 501, 2, Bytes{}};
    // nullopt and empty Bytes are distinct values: the first omits iconPNG, the second writes it
    // as an empty string, and each round-trips to itself.
    EXPECT_NE(none, empty);
    EXPECT_FALSE(hasKey(toCompactJson(none), "iconPNG"));
    EXPECT_NE(toCompactJson(empty).find(R"("iconPNG":"")"), std::string::npos);
    expectRoundTrip(none);
    expectRoundTrip(empty);
}

TEST(RunningAppInfo, IdentityIsTheBundleIdAndNeverWritten) {
    // An incoming id member is ignored, id() returns the bundle id, and encoding never emits an id
    // key.
    const auto app = fromJson<RunningAppInfo>(R"({"id":"ignored","bundleID":"com.x","name":"X",)"
                                              R"("pid":12,"windowCount":0})");
    EXPECT_EQ(app.id(), "com.x");
    EXPECT_FALSE(hasKey(toCompactJson(app), "id"));
}

TEST(RunningAppInfo, PidMustFitSigned32Bits) {
    // 2147483648 is one past the signed 32-bit maximum and must be rejected, while -2147483648,
    // the minimum, decodes.
    EXPECT_THROW(
        fromJson<RunningAppInfo>(R"({"bundleID":"a","name":"b","pid":2147483648,"windowCount":0})"),
        DecodeError);
    EXPECT_EQ(
        fromJson<RunningAppInfo>(R"({"bundleID":"a","name":"b","pid":-2147483648,"windowCount":0})")
            .pid,
        -2147483648LL);
}

} // namespace
} // namespace zelto
