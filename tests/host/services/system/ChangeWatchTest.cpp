#include "host/services/system/ChangeWatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host/base/SerialQueue.h"
#include "tests/support/TempDir.h"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A watch wakes for the names it waits for in a folder and for the files it watches themselves,
// and for nothing else that happens beside them: a busy folder (another program's file, an
// account's files next to the name file) must not wake an idle host.
TEST(ChangeWatch, WakesForWhatItWatchesAndNothingBesideIt) {
    test::TempDir root{"zelto-watch"};
    const fs::path bin = root.path() / "bin";
    const fs::path etc = root.path() / "etc";
    fs::create_directories(bin);
    fs::create_directories(etc);
    test::writeFile(etc / "hostname", "studio\n");

    SerialQueue queue{"zelto.test.watch"};
    std::atomic<int> changes{0};
    std::unique_ptr<ChangeWatch> watch;
    queue.sync([&] {
        watch =
            ChangeWatch::open(queue.executor(), {bin / "tool", root.path() / "gone" / "tool"},
                              {etc / "hostname", etc / "machine-info"}, false, [&] { ++changes; });
    });
    ASSERT_TRUE(watch);
    EXPECT_EQ(watch->folders(), std::vector<fs::path>{bin}) << "a missing folder is left out";

    const struct {
        const char* what;
        std::function<void()> act;
        bool wakes;
    } rows[] = {
        {"another program installed", [&] { test::writeFile(bin / "other", "x", 0755); }, false},
        {"an account's file beside the name file",
         [&] { test::writeFile(etc / "passwd", "root:x:0:0::/root:/bin/sh\n"); }, false},
        {"the tool installed", [&] { test::writeFile(bin / "tool", "x", 0644); }, true},
        {"the tool made executable",
         [&] { fs::permissions(bin / "tool", fs::perms::owner_exec, fs::perm_options::add); },
         true},
        {"the name rewritten", [&] { test::writeFile(etc / "hostname", "renamed\n"); }, true},
        {"the name file replaced",
         [&] {
             test::writeFile(etc / "hostname.new", "again\n");
             fs::rename(etc / "hostname.new", etc / "hostname");
         },
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // What came before has settled.
        std::this_thread::sleep_for(100ms);
        const int before = changes;
        row.act();
        if (row.wakes) {
            for (int i = 0; i < 500 && changes == before; ++i)
                std::this_thread::sleep_for(10ms);
            EXPECT_GT(changes.load(), before);
        } else {
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(changes.load(), before);
        }
    }
    queue.sync([&] { watch.reset(); });
}

} // namespace
} // namespace zelto
