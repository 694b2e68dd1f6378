#include "host/platform/wayland/SelectionChanges.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace zelto {
namespace {

// A run of the compositor's events as the Wayland thread sees them, one word each:
//   own       we set the selection (sources are numbered 1, 2, ... in order)
//   settleN   the roundtrip behind source N came back
//   sel       a selection event
//   cancelN   source N was cancelled
// and the events that count as another program's change, by their place in the run.
struct EventRun {
    const char* what;
    const char* events;
    std::vector<int> counted;
    bool owningAtEnd;
};

void play(const EventRun& run) {
    SelectionChanges changes;
    std::istringstream words(run.events);
    std::string word;
    std::vector<int> counted;
    for (int at = 0; words >> word; ++at) {
        bool counts = false;
        if (word == "own") {
            changes.owned();
        } else if (word == "sel") {
            counts = changes.selection();
        } else if (word.rfind("settle", 0) == 0) {
            changes.settled(std::stoull(word.substr(6)));
        } else if (word.rfind("cancel", 0) == 0) {
            counts = changes.cancelled(std::stoull(word.substr(6)));
        } else {
            FAIL() << "unknown event " << word;
        }
        if (counts)
            counted.push_back(at);
    }
    EXPECT_EQ(counted, run.counted) << run.what;
    EXPECT_EQ(changes.owning(), run.owningAtEnd) << run.what;
}

TEST(SelectionChangesTest, OnlyOtherProgramsCopiesCount) {
    const EventRun runs[] = {
        {"another program copies, nothing of ours", "sel sel", {0, 1}, false},
        {"the echo of our own copy", "own sel settle1", {}, true},
        // wlroots: our source is cancelled, then the new selection is announced.
        {"another copy after ours, cancel first", "own sel settle1 cancel1 sel", {3, 4}, false},
        // The other order: the announcement first, then the cancel.
        {"another copy after ours, selection first", "own sel settle1 sel cancel1", {3}, false},
        // Landing between our request and the answer to the roundtrip behind it, the other copy's
        // selection event looks like ours: its cancel of our source counts instead.
        {"another copy inside the window", "own sel sel cancel1 settle1 sel", {3, 5}, false},
        // Replacing our own copy cancels the source before: no change of anyone else.
        {"our second copy replaces our first", "own sel settle1 own cancel1 sel settle2", {}, true},
        // The answer behind an older source does not end the window of the newer one.
        {"a stale roundtrip answer", "own own settle1 sel settle2", {}, true},
        {"a cancel of an old source after we lost the clipboard",
         "own settle1 sel cancel1 sel",
         {2, 4},
         false},
    };
    for (const auto& run : runs)
        play(run);
}

} // namespace
} // namespace zelto
