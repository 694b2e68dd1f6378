// Listings and file requests against a real folder tree: a home folder with links that stay inside
// and links that lead out, a second browsable root, and folders outside every root.
#include "host/services/files/LocalFileBrowser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "host/services/files/FirstEntries.h"
#include "tests/host/services/files/FileTestSink.h"
#include "tests/support/FakeHostServices.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using M = ControlMessage;

// Fixture that builds a real folder tree under a temporary folder and a BrowsableArea over it.
// Home holds links that stay inside and links that lead out, root/media is a second root, and
// root/home2 and root/outside lie in neither root.
class FileBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        // root is made canonical because every expected path is built from it. A temporary folder
        // reached through a link would give expected paths that differ from the resolved ones the
        // browser reports.
        root = fs::canonical(dir.path()).string();
        home = root + "/home";
        // escape sits inside home but is reached in one refused request through link/.., which
        // resolves outside. home2 is named like home and still lies outside the area.
        for (const char* folder : {"/home/Desktop", "/home/Documents", "/home/Zeta", "/home/escape",
                                   "/media", "/outside/inner", "/home2"})
            fs::create_directories(root + folder);
        // Each file holds one byte so its entry has a size. outside/secret.txt is the target that
        // the refused file requests must never reach.
        for (const char* file : {"/home/Documents/report.txt", "/home/alpha", "/home/apple",
                                 "/home/Banana", "/home/.zshrc", "/home/Makefile",
                                 "/outside/secret.txt", "/media/song.mp3", "/home2/x"})
            test::writeFile(root + file, "x");
        // Its 11 bytes are the byteCount EntriesDescribeWhatTheyName expects. "hello notes" is the
        // content the file-request rows expect to see sent, both for the file and for its link.
        test::writeFile(home + "/notes.txt", "hello notes");
        fs::create_symlink(root + "/outside", home + "/out");              // leads out
        // Resolving link/.. gives root/outside, the parent of where the link leads, and not home.
        fs::create_symlink(root + "/outside/inner", home + "/link");       // link/.. is outside
        fs::create_symlink(home + "/notes.txt", home + "/notes-link.txt"); // stays inside
        // The relative target is taken from the link's own folder, so docs leads to home/Documents
        // and stays inside.
        fs::create_symlink("Documents", home + "/docs");                   // so does this
        fs::create_symlink(root + "/outside/secret.txt", home + "/secret-link.txt");
        // A fixed time, to the nanosecond, for the entry fields.
        const timespec times[2] = {{1700000000, 500000000}, {1700000000, 500000000}};
        // Sets both access and modification time to 1700000000 s plus 500000000 ns. An entry's
        // modified field must therefore read 1700000000.5, which shows the fraction is kept.
        ASSERT_EQ(::utimensat(AT_FDCWD, (home + "/notes.txt").c_str(), times, 0), 0);
        // Home is what "~" and an empty request expand to, as the rows below expect; root/media is
        // the only other browsable root.
        area = BrowsableArea::of(home, {root + "/media"});
    }

    // Calls the static listing directly, with no transfer engine or sink involved.
    DirectoryListing list(const std::string& requested) {
        return LocalFileBrowser::listing(requested, area);
    }

    test::TempDir dir{"zelto-browse"};
    std::string root;
    std::string home;
    BrowsableArea area;
};

// Appends "/" to folder names so that one string per entry checks the name, the kind and the order
// at once.
std::vector<std::string> namesOf(const DirectoryListing& l) {
    std::vector<std::string> names;
    for (const auto& e : l.entries)
        names.push_back(e.name + (e.isDirectory ? "/" : ""));
    return names;
}

// Each row gives the request, the normalised path with "~" expanded, the folder above it, and the
// expected names. Home's parent is reported as root even though root itself is not browsable.
// Empty folders such as Desktop and Zeta give no names.
TEST_F(FileBrowserTest, ListingsOfFoldersInsideTheArea) {
    // Folders first ("Zeta" before "alpha"), then case-insensitive ("apple", "Banana").
    const auto sortedHome = std::vector<std::string>{
        "Desktop/", "Documents/",     "escape/",   "Zeta/", ".zshrc",
        "alpha",    "apple",          "Banana",    "docs",  "link",
        "Makefile", "notes-link.txt", "notes.txt", "out",   "secret-link.txt"};
    // The rows are compared field by field in the loop below.
    const struct {
        std::string requested;
        std::string path;
        std::optional<std::string> parent;
        std::vector<std::string> names;
    } rows[] = {
        {"", home, root, sortedHome},
        {"~", home, root, sortedHome},
        {home + "/", home, root, sortedHome},
        {"~/Documents/../Desktop", home + "/Desktop", home, {}},
        {"~/./Zeta//", home + "/Zeta", home, {}},
        {root + "/media", root + "/media", root, {"song.mp3"}},
        // A link that stays inside is listed where it leads, under the path asked for.
        {"~/link/../../home/Zeta", home + "/Zeta", home, {}},
        {"~/docs", home + "/docs", home, {"report.txt"}},
        {"~/docs/", home + "/docs", home, {"report.txt"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("requested \"" + r.requested + "\"");
        const auto l = list(r.requested);
        // The request is echoed exactly as sent, even "" or a trailing "/", while path is the
        // normalised form.
        EXPECT_EQ(l.requestedPath, r.requested);
        EXPECT_EQ(l.path, r.path);
        // parent is an optional, so a root's parent and a refused path's missing parent are told
        // apart from an empty string.
        EXPECT_EQ(l.parent, r.parent);
        EXPECT_EQ(l.error, std::nullopt);
        EXPECT_EQ(namesOf(l), r.names);
    }
}

// A denied request has no parent. Its message shows the path as asked with "~" expanded but not
// resolved (home + "/.."), and "~root" expands to /root. A path that is inside the area but cannot
// be listed keeps its parent and reports the system's error text.
TEST_F(FileBrowserTest, RefusedAndFailedListings) {
    // Every denial ends with this same suffix.
    const std::string denied = " is outside the browsable area";
    const struct {
        std::string requested;
        std::string path;
        std::optional<std::string> parent;
        std::string error;
    } rows[] = {
        {"/etc", "/etc", std::nullopt, "Access denied: /etc" + denied},
        {"~/..", home + "/..", std::nullopt, "Access denied: " + home + "/.." + denied},
        {root + "/home2", root + "/home2", std::nullopt,
         "Access denied: " + root + "/home2" + denied},
        {"~/out", home + "/out", std::nullopt, "Access denied: " + home + "/out" + denied},
        // The link is resolved first; its ".." is the parent of where it leads, outside.
        {"~/link/../escape", home + "/link/../escape", std::nullopt,
         "Access denied: " + home + "/link/../escape" + denied},
        {"~root", "/root", std::nullopt, "Access denied: /root" + denied},
        {"~root/.ssh", "/root/.ssh", std::nullopt, "Access denied: /root/.ssh" + denied},
        {"~/notes.txt", home + "/notes.txt", home,
         "Can't read " + home + "/notes.txt: Not a directory"},
        {"~/gone", home + "/gone", home, "Can't read " + home + "/gone: No such file or directory"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE("requested \"" + r.requested + "\"");
        const auto l = list(r.requested);
        EXPECT_EQ(l.requestedPath, r.requested);
        EXPECT_EQ(l.path, r.path);
        EXPECT_EQ(l.parent, r.parent);
        EXPECT_EQ(l.error, r.error);
        // A failed or refused listing never carries entries.
        EXPECT_TRUE(l.entries.empty());
    }
}

TEST_F(FileBrowserTest, EntriesDescribeWhatTheyName) {
    const auto l = list("~");
    // Returns the first entry with that name. On a miss it records a failure and returns an empty
    // entry, so the remaining expectations fail instead of the test crashing.
    auto entry = [&](const std::string& name) {
        for (const auto& e : l.entries)
            if (e.name == name)
                return e;
        ADD_FAILURE() << "no entry " << name;
        return RemoteFileEntry{};
    };
    const auto notes = entry("notes.txt");
    EXPECT_EQ(notes.path, home + "/notes.txt");
    EXPECT_FALSE(notes.isDirectory);
    // 11 is the length of "hello notes", written in SetUp.
    EXPECT_EQ(notes.byteCount, 11u);
    // 1700000000 s plus 500000000 ns set in SetUp give 1700000000.5 s.
    EXPECT_DOUBLE_EQ(notes.modified.secondsSince1970, 1700000000.5);
    // kind is the text after the last dot. A folder, a name with no dot (Makefile) and a name
    // whose only dot leads it (.zshrc) have none.
    EXPECT_EQ(notes.kind, "txt");
    const auto desktop = entry("Desktop");
    EXPECT_TRUE(desktop.isDirectory);
    // A folder reports 0 bytes, whatever its size on disk.
    EXPECT_EQ(desktop.byteCount, 0u);
    EXPECT_EQ(desktop.kind, std::nullopt);
    EXPECT_EQ(entry("Makefile").kind, std::nullopt);
    EXPECT_EQ(entry(".zshrc").kind, std::nullopt);
    // A link is an entry of its own, not the folder it leads to.
    EXPECT_FALSE(entry("link").isDirectory);
}

// 4 folders and 2500 files make 2504 entries. The listing keeps 2000: the 4 folders first, then
// f0000 to f1995, and it logs the cut once. The folder's name holds a newline, which the log
// writes as a backslash and "n".
TEST_F(FileBrowserTest, AFolderOfManyEntriesYieldsItsFirstTwoThousandByNameAndSaysSo) {
    test::LogCapture log;
    const std::string big = home + "/big\nfolder";
    fs::create_directory(big);
    // Made in an order unlike the listing's: the last made come first by name, and four folders
    // come before every file.
    std::vector<std::string> expected;
    // The zdir folders sort last by name but come first because folders lead the listing.
    for (int i = 0; i < 4; ++i) {
        fs::create_directory(big + "/zdir" + std::to_string(i));
        expected.push_back("zdir" + std::to_string(i) + "/");
    }
    // The files are made from f2499 down to f0000, the reverse of the listing's order. Keeping
    // whichever 2000 entries were read first would therefore not, in general, give f0000 to f1995.
    for (int i = 2499; i >= 0; --i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%04d", i);
        test::writeFile(big + "/" + name, "");
    }
    // 1996 files plus the 4 folders fill the 2000 entries kept.
    for (int i = 0; i < 1996; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%04d", i);
        expected.push_back(name);
    }
    const auto l = list("~/big\nfolder");
    EXPECT_EQ(l.error, std::nullopt);
    // The limit is the 2000 that the log line states.
    EXPECT_EQ(l.entries.size(), LocalFileBrowser::kMaxEntries);
    EXPECT_EQ(namesOf(l), expected);
    const auto cut = log.matching("cut to its first");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_NE(cut[0].message.find("listing of " + home +
                                  "/big\\nfolder cut to its first 2000 "
                                  "of 2504 entries"),
              std::string::npos)
        << cut[0].message;
    // A folder that fits is not said to be cut.
    list("~/Documents");
    // The count is still 1, so Documents' listing, which fits, logged no cut.
    EXPECT_EQ(log.matching("cut to its first").size(), 1u);
}

// A limit of 100 keeps all 7. Folders come first (apple before Zoo, case ignored), then a, a2, B,
// b, C, where B comes before b because the names are equal but for case and 'B' sorts below 'b' in
// byte order. Smaller limits keep a prefix of that same order.
TEST(FirstEntries, KeepsTheFirstInTheListingsOrderWhateverTheOrderTheyCome) {
    // Folders first; names without regard to case; names equal but for case in byte order.
    const std::vector<std::pair<std::string, bool>> arriving = {
        {"b", false},    {"Zoo", true}, {"a", false}, {"B", false},
        {"apple", true}, {"C", false},  {"a2", false}};
    const struct {
        std::size_t limit;
        std::vector<std::string> kept;
    } rows[] = {
        {100, {"apple/", "Zoo/", "a", "a2", "B", "b", "C"}},
        {4, {"apple/", "Zoo/", "a", "a2"}},
        {1, {"apple/"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.limit);
        FirstEntries first(r.limit);
        for (const auto& [name, folder] : arriving) {
            // noteSeen is called for every arrival, including those the limit drops, so seen()
            // equals all 7 for each limit.
            first.noteSeen();
            RemoteFileEntry e;
            e.name = name;
            e.isDirectory = folder;
            first.add(e);
        }
        DirectoryListing l;
        // take hands over the kept entries already in the listing's order, whatever order add
        // received them in.
        l.entries = first.take();
        EXPECT_EQ(namesOf(l), r.kept);
        EXPECT_EQ(first.seen(), arriving.size());
    }
}

// Each file request is followed by a listing on the same sink. Waiting for that listing shows the
// file request was handled too, since requests are answered in order. "send:" rows expect one
// sendFile under the path as asked; the other rows expect exactly one Error, given as
// code|message.
TEST_F(FileBrowserTest, FileRequestsAreCheckedThenSent) {
    const struct {
        std::string requested;
        std::string outcome; // "send:<path>" or "<code>|<message>"
    } rows[] = {
        {"~/notes.txt", "send:" + home + "/notes.txt"},
        {home + "/notes.txt", "send:" + home + "/notes.txt"},
        // Offered under the name asked for.
        {"~/notes-link.txt", "send:" + home + "/notes-link.txt"},
        {"~/Zeta", "file.notFound|no such file: " + home + "/Zeta"},
        {"~/missing.txt", "file.notFound|no such file: " + home + "/missing.txt"},
        {"/etc/hosts", "file.denied|access denied: /etc/hosts"},
        {"/etc/no-such-file", "file.denied|access denied: /etc/no-such-file"},
        {"~/out/secret.txt", "file.denied|access denied: " + home + "/out/secret.txt"},
        {"~/secret-link.txt", "file.denied|access denied: " + home + "/secret-link.txt"},
        {"~root/.profile", "file.denied|access denied: /root/.profile"},
    };
    // The same browser and fake transfer serve every row, so the fake's record is cleared before
    // each request.
    auto transfer = std::make_shared<test::FakeFileTransfer>();
    LocalFileBrowser browser(transfer, area);
    for (const auto& r : rows) {
        SCOPED_TRACE("requested \"" + r.requested + "\"");
        // A fresh sink per row means each row counts only its own messages.
        auto sink = std::make_shared<test::FileTestSink>();
        transfer->calls.clear();
        browser.requestFile(r.requested, sink);
        // A later listing is answered only after the request before it.
        browser.requestDirectory("~", sink);
        ASSERT_TRUE(sink->calls.waitFor("directoryListing"));
        // rfind with position 0 tests whether outcome starts with "send:".
        if (r.outcome.rfind("send:", 0) == 0) {
            EXPECT_EQ(
                transfer->calls.calls(),
                std::vector<std::string>{"sendFile(" + r.outcome.substr(5) + "):hello notes"});
            // Sending a file adds nothing to the sink beyond the listing; the transfer engine does
            // the sending.
            EXPECT_EQ(sink->calls.calls(), std::vector<std::string>{"directoryListing"});
        } else {
            EXPECT_TRUE(transfer->calls.calls().empty());
            const auto errors = sink->all<M::Error>();
            ASSERT_EQ(errors.size(), 1u);
            // ~/Zeta is a folder and so "no such file". /etc/no-such-file is denied, not missing,
            // because the area is checked before existence. secret-link.txt lies in home but leads
            // out, so it is denied.
            EXPECT_EQ(errors[0].code + "|" + errors[0].message, r.outcome);
        }
    }
}

// Entries of a folder reached through docs keep the link's path, not home/Documents.
TEST_F(FileBrowserTest, EntriesOfAFolderReachedThroughALinkKeepTheLinksPath) {
    const auto l = list("~/docs");
    ASSERT_EQ(l.entries.size(), 1u);
    EXPECT_EQ(l.entries[0].path, home + "/docs/report.txt");
}

TEST_F(FileBrowserTest, AFileTheHostMayNotReadIsRefused) {
    // Permission bits do not stop root from reading, so a mode 0000 file would not be refused.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    const std::string locked = home + "/locked.txt";
    // Mode 0000 makes the file exist inside the area but unreadable by its owner.
    test::writeFile(locked, "x", 0000);
    auto transfer = std::make_shared<test::FakeFileTransfer>();
    LocalFileBrowser browser(transfer, area);
    auto sink = std::make_shared<test::FileTestSink>();
    browser.requestFile("~/locked.txt", sink);
    ASSERT_TRUE(sink->calls.waitFor("error"));
    // Unreadable has a code of its own, apart from notFound and denied.
    EXPECT_EQ(sink->all<M::Error>()[0].code, "file.unreadable");
    EXPECT_EQ(sink->all<M::Error>()[0].message, "not readable: " + locked);
}

// Links are followed, with a relative target taken from the link's folder. ".." applies after
// resolution, missing parts are kept as written, and "/.." stays "/". A link that leads to itself
// gives no result.
TEST(BrowsableAreaTest, PathsResolveThroughLinksAndMissingParts) {
    test::TempDir dir{"zelto-resolve"};
    const std::string root = fs::canonical(dir.path()).string();
    fs::create_directories(root + "/a/b");
    fs::create_symlink("a/b", root + "/rel");       // relative target
    fs::create_symlink(root + "/a", root + "/abs"); // absolute target
    // A link named loop that points at loop, so following it never ends.
    fs::create_symlink("loop", root + "/loop");
    // Traced: rel/.. resolves rel to a/b first, then goes up to a. missing/../a cancels the
    // missing part against its "..", and rel/missing/more keeps the two missing parts after a/b.
    const struct {
        std::string path;
        std::optional<std::string> resolved;
    } rows[] = {
        {root + "/rel", root + "/a/b"},
        {root + "/rel/..", root + "/a"},
        {root + "/abs/b/../b/./", root + "/a/b"},
        {root + "/missing/../a", root + "/a"},
        {root + "/rel/missing/more", root + "/a/b/missing/more"},
        {"/..", "/"},
        {root + "/loop", std::nullopt},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(resolvePath(r.path), r.resolved);
    }
}

} // namespace
} // namespace zelto
