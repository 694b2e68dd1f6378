// How a clipboard session publishes its owner: each counted change moves the count once and is
// told to the change callback, our own offer answers reads until another owner replaces it, and an
// ended session shows nothing.
#include "host/platform/wayland/OwnerBoard.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelto {
namespace {

using Types = std::optional<std::vector<std::string>>;

TEST(OwnerBoardTest, ChangesAreCountedOnceAndTheOwnerFollowsThem) {
    OwnerBoard board;
    EXPECT_TRUE(board.alive());
    EXPECT_EQ(board.owner().types, std::nullopt) << "an owner from before is unknown";

    // The current owner as first seen is no change.
    board.another(std::vector<std::string>{"text/plain"}, true);
    board.restartCount();
    EXPECT_EQ(board.changeCount(), 0);
    EXPECT_EQ(board.owner().types, Types({"text/plain"}));

    auto offer =
        std::make_shared<const waylandclipboard::Offer>(waylandclipboard::pngOffer({1, 2}));
    EXPECT_EQ(board.ours(offer, {"image/png"}), 1);
    auto owner = board.owner();
    EXPECT_EQ(owner.ours, offer);
    EXPECT_EQ(owner.types, Types({"image/png"}));

    // An echo of our own change updates nothing it counts; another program's copy does.
    board.another(std::vector<std::string>{"STRING"}, false);
    EXPECT_EQ(board.changeCount(), 1);
    EXPECT_EQ(board.owner().ours, nullptr) << "another owner's types are read, not our offer";
    board.another(std::nullopt, true);
    EXPECT_EQ(board.changeCount(), 2);
    EXPECT_EQ(board.owner().types, std::nullopt);

    EXPECT_EQ(board.ours(offer, {"image/png"}), 3);
    EXPECT_TRUE(board.end());
    EXPECT_FALSE(board.end()) << "ended once";
    owner = board.owner();
    EXPECT_FALSE(owner.alive);
    EXPECT_EQ(owner.ours, nullptr);
    EXPECT_EQ(owner.types, std::nullopt);
    EXPECT_EQ(board.changeCount(), 3);
}

TEST(OwnerBoardTest, EveryCountedChangeIsToldOnceTheCountMoved) {
    OwnerBoard board;
    std::vector<std::int64_t> told;
    board.onChange([&] { told.push_back(board.changeCount()); });
    auto offer = std::make_shared<const waylandclipboard::Offer>(waylandclipboard::textOffer("t"));
    struct Step {
        const char* what;
        std::function<void()> act;
        std::vector<std::int64_t> expected;
    };
    const Step steps[] = {
        {"another program's copy", [&] { board.another(std::nullopt, true); }, {1}},
        {"an echo that counts nothing", [&] { board.another(std::nullopt, false); }, {}},
        {"our own offer", [&] { board.ours(offer, {"text/plain"}); }, {2}},
        {"the count started again", [&] { board.restartCount(); }, {}},
        {"the session ended", [&] { board.end(); }, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        told.clear();
        step.act();
        EXPECT_EQ(told, step.expected);
    }
    // A cleared callback hears nothing more.
    board.onChange(nullptr);
    told.clear();
    board.another(std::nullopt, true);
    EXPECT_TRUE(told.empty());
}

} // namespace
} // namespace zelto
