/*
 * Exercises the host's data-folder store: where HostSupportPaths places the folder (from HOME,
 * XDG_DATA_HOME or an override) and how ensure() creates it owner-only. It checks that writeJSON()
 * writes sorted, indented JSON that leaves each file at mode 0600 and no stray file in the folder.
 * Failures are driven through missing folders, file-size and descriptor limits, and undecodable or
 * unreadable files, checking that the old file survives or is moved to name.corrupt-<digits>. Each
 * such case must log one record, echo it to standard error, and update the process-wide
 * StoreHealth that supplies the status text.
 */
#include "host/base/HostSupportPaths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "host/base/StoreHealth.h"
#include "kit/models/Devices.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::modeOf;
using test::readFile;
using test::ScopedEnv;
using test::writeFile;

// root_ is initialized from temp_, so temp_ must stay declared first: members are initialized in
// declaration order.
class HostSupportPathsTest : public ::testing::Test {
protected:
    test::TempDir temp_{"zelto-paths"};
    const fs::path root_ = temp_.path();
};

TEST_F(HostSupportPathsTest, DataFolderLocationRules) {
    // HOME points at the temporary root, so the expected fallback is root_/.local/share/... An
    // unset, relative or empty XDG_DATA_HOME all give that fallback; only an absolute one replaces
    // the base.
    ScopedEnv home("HOME", root_.c_str());
    {
        ScopedEnv xdg("XDG_DATA_HOME", nullptr);
        EXPECT_EQ(HostSupportPaths::directory(std::nullopt), root_ / ".local/share/ZeltoHost");
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
        EXPECT_EQ(HostSupportPaths::directory(std::nullopt), fs::path("/srv/data/ZeltoHost"));
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", "relative/data"); // not absolute: ignored
        EXPECT_EQ(HostSupportPaths::directory(std::nullopt), root_ / ".local/share/ZeltoHost");
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", "");
        EXPECT_EQ(HostSupportPaths::directory(std::nullopt), root_ / ".local/share/ZeltoHost");
    }
    // An override is the data folder itself, with nothing appended, absolute or not.
    EXPECT_EQ(HostSupportPaths::directory(fs::path("/etc/zelto-test")),
              fs::path("/etc/zelto-test"));
    EXPECT_EQ(HostSupportPaths::directory(fs::path("rel/dir")), fs::path("rel/dir"));
    // directory() only computes a path; creating folders is left to ensure().
    EXPECT_TRUE(fs::is_empty(root_)); // nothing created
}

TEST_F(HostSupportPathsTest, HomeFolderFallsBackToThePasswordDatabase) {
    ScopedEnv home("HOME", nullptr);
    auto folder = HostSupportPaths::homeFolder();
    // With HOME unset, the result cannot come from the environment. Only non-empty and absolute
    // are checked, because the exact folder depends on the account running the test.
    EXPECT_FALSE(folder.empty());
    EXPECT_TRUE(folder.is_absolute());
}

TEST_F(HostSupportPathsTest, EnsureCreatesMissingFoldersOwnerOnlyAndLeavesExistingOnes) {
    ScopedEnv home("HOME", root_.c_str());
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ::umask(022);
    auto folder = HostSupportPaths::directory(std::nullopt);
    HostSupportPaths::ensure(folder);
    EXPECT_TRUE(fs::is_directory(folder));
    // With umask 022, a default creation would give 0755. The test demands 0700 on every level
    // ensure() created, including the intermediate .local and .local/share.
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(root_ / ".local"), 0700u);
    EXPECT_EQ(modeOf(root_ / ".local/share"), 0700u);

    auto existing = root_ / "existing";
    fs::create_directory(existing);
    ::chmod(existing.c_str(), 0755);
    HostSupportPaths::ensure(existing);
    // An existing folder keeps its 0755: the owner-only mode applies only to folders ensure()
    // creates.
    EXPECT_EQ(modeOf(existing), 0755u);

    // Errors are swallowed: a path below a regular file cannot be created.
    writeFile(root_ / "plain", "x");
    HostSupportPaths::ensure(root_ / "plain" / "sub");
    EXPECT_FALSE(fs::exists(root_ / "plain" / "sub"));
}

TEST_F(HostSupportPathsTest, WritesTheStoreFormWithSortedKeysOneMemberPerLine) {
    auto file = root_ / "devices.json";
    std::vector<DeviceInfo> devices = {
        {"iPad", "iPad13,1", "17.2", *Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f")}};
    HostSupportPaths::writeJSON(devices, file);
    // The UUID, parsed from lower case, is written in upper case. Keys come sorted (deviceID,
    // model, name, osVersion), indentation is two spaces, and there is no trailing newline.
    EXPECT_EQ(readFile(file), "[\n"
                              "  {\n"
                              "    \"deviceID\": \"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\",\n"
                              "    \"model\": \"iPad13,1\",\n"
                              "    \"name\": \"iPad\",\n"
                              "    \"osVersion\": \"17.2\"\n"
                              "  }\n"
                              "]");
    // Decoding the written text must give back equal devices, so the stored form round-trips.
    EXPECT_EQ(fromJson<std::vector<DeviceInfo>>(readFile(file)), devices);

    auto empty = root_ / "gui-agent-bundles.json";
    HostSupportPaths::writeJSON(std::vector<std::string>{}, empty);
    EXPECT_EQ(readFile(empty), "[]");
    // Only the two targets remain in the folder, so a successful write leaves no temporary file
    // behind.
    EXPECT_EQ(temp_.entries(),
              (std::vector<std::string>{"devices.json", "gui-agent-bundles.json"}));
}

TEST_F(HostSupportPathsTest, EveryWriteLeavesTheFileOwnerOnly) {
    auto file = root_ / "custom-services.json";
    writeFile(file, "[\"old\"]", 0644);
    ASSERT_EQ(modeOf(file), 0644u);
    HostSupportPaths::writeJSON(std::vector<std::string>{"new"}, file);
    // A file that was 0644 becomes 0600, so the mode is set on every write rather than kept from
    // the old file.
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(fromJson<std::vector<std::string>>(readFile(file)), std::vector<std::string>{"new"});

    auto fresh = root_ / "fresh.json";
    ::umask(0);
    HostSupportPaths::writeJSON(std::vector<std::string>{"a"}, fresh);
    ::umask(022);
    EXPECT_EQ(modeOf(fresh), 0600u);
}

TEST_F(HostSupportPathsTest, FailuresAreLoggedOnceAndLeaveNothingBehind) {
    struct Case {
        const char* name;
        fs::path file;
        std::function<void()> prepare;
    };
    // Two ways to fail: the parent folder does not exist, or the target name is a non-empty folder
    // that a file cannot replace.
    const std::vector<Case> cases = {
        {"missing folder", root_ / "missing" / "agent-catalog.json", [] {}},
        {"target is a folder", root_ / "taken.json",
         [this] { fs::create_directories(root_ / "taken.json" / "inside"); }},
    };
    for (const auto& c : cases) {
        c.prepare();
        auto before = temp_.entries();
        test::LogCapture log;
        // writeJSON reports failure by returning false, not by throwing.
        EXPECT_FALSE(HostSupportPaths::writeJSON(std::vector<std::string>{"x"}, c.file));
        auto lines = log.records();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0].category, "agent");
        EXPECT_EQ(lines[0].level, LogLevel::error);
        // The message names only the file's name, not its full path; the system's reason after the
        // colon is not checked.
        EXPECT_TRUE(lines[0].message.starts_with("host store write failed (" +
                                                 c.file.filename().string() + "): "))
            << lines[0].message;
        EXPECT_EQ(temp_.entries(), before) << c.name; // no temporary file left
        // Whoever runs the host sees it too, and the panel until a write succeeds.
        EXPECT_EQ(log.standardError(), "[zelto] " + lines[0].message + "\n");
        // StoreHealth::process() is shared by the whole process and keyed by full path, so each
        // failing file is recorded once.
        EXPECT_EQ(StoreHealth::process().failures().count(c.file.string()), 1u);
    }
    // Removing both causes lets the same writes succeed, and each success must drop its file from
    // the failure record.
    fs::create_directories(root_ / "missing");
    fs::remove_all(root_ / "taken.json");
    for (const auto& c : cases) {
        EXPECT_TRUE(HostSupportPaths::writeJSON(std::vector<std::string>{"x"}, c.file));
        EXPECT_EQ(StoreHealth::process().failures().count(c.file.string()), 0u);
    }
}

TEST_F(HostSupportPathsTest, StoreHealthNamesTheFirstFailingFileAndCountsTheRest) {
    StoreHealth health;
    EXPECT_EQ(health.statusText(), std::nullopt);
    health.failed("/d/trust.json", "Read-only file system");
    EXPECT_EQ(health.statusText(), "Cannot save trust.json: Read-only file system");
    health.failed("/d/settings.json", "No space left on device");
    health.failed("/d/trust.json", "No space left on device");
    // trust.json failed, then settings.json, then trust.json again. The text now names
    // settings.json with its reason and counts trust.json as one more, so a repeated failure of
    // one file is not counted twice.
    EXPECT_EQ(health.statusText(),
              "Cannot save settings.json: No space left on device (and 1 more)");
    health.saved("/d/settings.json");
    health.saved("/d/trust.json");
    // The text clears only after both files have been saved.
    EXPECT_EQ(health.statusText(), std::nullopt);
}

TEST_F(HostSupportPathsTest, StoreHealthShowsANoticeOfADamagedStoreUntilItIsSeen) {
    StoreHealth health;
    health.setAside("A lost: a could not be read; it was kept as /d/a.corrupt-1");
    health.setAside("B lost: b could not be read; it was kept as /d/b.corrupt-1");
    // Of two pending notices, the one set aside first is shown first.
    EXPECT_EQ(health.statusText(), "A lost: a could not be read; it was kept as /d/a.corrupt-1");
    // A failed write outranks a notice, and seeing it does not clear the failure.
    health.failed("/d/trust.json", "Read-only file system");
    EXPECT_EQ(health.statusText(), "Cannot save trust.json: Read-only file system");
    health.seen("Cannot save trust.json: Read-only file system");
    EXPECT_EQ(health.statusText(), "Cannot save trust.json: Read-only file system");
    health.saved("/d/trust.json");
    health.seen("A lost: a could not be read; it was kept as /d/a.corrupt-1");
    // Once the failure is cleared by a save and the first notice is seen, the second notice comes
    // forward.
    EXPECT_EQ(health.statusText(), "B lost: b could not be read; it was kept as /d/b.corrupt-1");
    health.seen("B lost: b could not be read; it was kept as /d/b.corrupt-1");
    EXPECT_EQ(health.statusText(), std::nullopt);
}

// Every damaged form a store file can take at start is set aside under its own name and said;
// a file that decodes, or none, is left alone and says nothing.
TEST_F(HostSupportPathsTest, AStoreThatDoesNotDecodeAtStartIsSetAsideAndSaid) {
    // null, {} and [1, 2] are valid JSON but not a list of strings. Decoding as the requested
    // type, not mere parsing, decides whether a file is set aside.
    const struct {
        const char* what;
        std::optional<std::string> content; // nothing: no file
        bool setAside;
    } rows[] = {
        {"no file", std::nullopt, false},
        {"a list", R"(["a"])", false},
        {"empty", "", true},
        {"truncated", R"(["a")", true},
        {"garbage", "\x01\xFFgarbage", true},
        {"null", "null", true},
        {"an object", "{}", true},
        {"wrong types", "[1, 2]", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Empties the folder so each row starts alone and its set-aside copy is the only new
        // entry.
        temp_.clear();
        test::LogCapture log;
        const fs::path file = root_ / "list.json";
        if (r.content)
            writeFile(file, *r.content);
        // The last two arguments build the notice as "<first>: <second> could not be read; it was
        // kept as <path>".
        const auto aside = HostSupportPaths::setAsideAtStart<std::vector<std::string>>(
            file, Log::agent, "The list is empty", "the list");
        EXPECT_EQ(aside.has_value(), r.setAside);
        if (!r.setAside) {
            EXPECT_EQ(log.standardError(), "");
            EXPECT_EQ(fs::exists(file), r.content.has_value());
            continue;
        }
        ASSERT_TRUE(aside);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_TRUE(std::regex_match(aside->filename().string(),
                                     std::regex(R"(list\.json\.corrupt-\d{10,})")));
        // The set-aside copy holds exactly the old bytes.
        EXPECT_EQ(readFile(*aside), *r.content);
        const std::string notice =
            "The list is empty: the list could not be read; it was kept as " + aside->string();
        EXPECT_EQ(log.standardError(), "[zelto] " + notice + "\n");
        ASSERT_EQ(log.matching(notice).size(), 1u);
        EXPECT_EQ(log.matching(notice)[0].category, "agent");
        const auto notices = StoreHealth::process().notices();
        EXPECT_NE(std::find(notices.begin(), notices.end(), notice), notices.end());
        // Marking the notice seen stops the shared StoreHealth from carrying it into later rows.
        StoreHealth::process().seen(notice);
    }
}

TEST_F(HostSupportPathsTest, AFolderWithoutRoomForANewFileIsRefused) {
    EXPECT_NO_THROW(HostSupportPaths::requireWritable(root_));
    // A passing check leaves no probe file behind in the folder.
    EXPECT_EQ(temp_.entries(), std::vector<std::string>{});
    writeFile(root_ / "plain", "x");
    // A missing folder and a regular file standing where a folder should be both raise
    // FolderError, with a message that begins with the folder's path.
    for (const fs::path& folder : {root_ / "missing", root_ / "plain"}) {
        try {
            HostSupportPaths::requireWritable(folder);
            ADD_FAILURE() << folder;
        } catch (const HostSupportPaths::FolderError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("cannot write in the data folder " +
                                                          folder.string() + ": "))
                << e.what();
        }
    }
}

TEST_F(HostSupportPathsTest, OnlyTheWritersOwnTemporaryFilesAreRemoved) {
    // Removed names have the form .<name>.json.<six letters or digits>. Each kept name differs in
    // one way: no leading dot, a .corrupt- suffix, a suffix of three or seven characters, a
    // non-json name, or a dash in the suffix.
    const std::vector<std::string> leftovers = {".trust.json.Ab3dE9", ".settings.json.000000",
                                                ".gui-agent-bundles.json.zzZZ99"};
    const std::vector<std::string> kept = {"trust.json",        ".trust.json.corrupt-1700000000",
                                           ".trust.json.abc",   ".trust.json.abcdefg",
                                           "notes.json.Ab3dE9", ".notes.txt.Ab3dE9",
                                           ".trust.json.Ab-dE9"};
    for (const auto& name : leftovers)
        writeFile(root_ / name, "{}");
    for (const auto& name : kept)
        writeFile(root_ / name, "{}");
    fs::create_directory(root_ / ".folder.json.Ab3dE9"); // not a file: left alone
    auto removed = HostSupportPaths::removeLeftoverTemporaries(root_);
    std::vector<std::string> names;
    for (const auto& p : removed)
        names.push_back(p.filename().string());
    // The returned paths have no checked order, so both lists are sorted before comparing.
    std::sort(names.begin(), names.end());
    auto expected = leftovers;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    for (const auto& name : kept)
        EXPECT_TRUE(fs::exists(root_ / name)) << name;
    EXPECT_TRUE(fs::is_directory(root_ / ".folder.json.Ab3dE9"));
}

TEST_F(HostSupportPathsTest, AnUnencodableValueWritesAndLogsNothing) {
    auto file = root_ / "displays.json";
    writeFile(file, "[]");
    test::LogCapture log;
    // A NaN field cannot be encoded as JSON, so the write gives up before touching the file: the
    // old [] stays and no log record appears.
    std::vector<DisplayInfo> displays = {{1, "Main", 10, 10, std::nan(""), true}};
    HostSupportPaths::writeJSON(displays, file);
    EXPECT_EQ(readFile(file), "[]");
    EXPECT_TRUE(log.records().empty());
}

TEST_F(HostSupportPathsTest, AnUndecodableFileIsSetAsideBeforeItIsOverwritten) {
    struct Case {
        const char* name;
        std::string old;
        bool setAside;
    };
    // Four contents that do not decode as a list of strings, including an empty file, and one that
    // does.
    const std::vector<Case> cases = {
        {"not JSON", "{{{ not json", true},     {"wrong shape", "{\"a\": 1}", true},
        {"wrong element type", "[1, 2]", true}, {"empty file", "", true},
        {"decodable", "[\"kept\"]", false},
    };
    for (const auto& c : cases) {
        temp_.clear();
        auto file = root_ / "gui-agent-bundles.json";
        writeFile(file, c.old);
        test::LogCapture log;
        HostSupportPaths::writeJSON(std::vector<std::string>{"new"}, file);
        // Whatever was there before, the new list ends up in the file, indented by two spaces.
        EXPECT_EQ(readFile(file), "[\n  \"new\"\n]") << c.name;
        auto names = temp_.entries();
        if (!c.setAside) {
            // A decodable old file is simply replaced: one entry and no log record.
            EXPECT_EQ(names.size(), 1u) << c.name;
            EXPECT_TRUE(log.records().empty()) << c.name;
            continue;
        }
        // A set-aside run leaves two entries: the new file, and a .corrupt- copy holding the old
        // bytes.
        ASSERT_EQ(names.size(), 2u) << c.name;
        EXPECT_TRUE(
            std::regex_match(names[1], std::regex(R"(gui-agent-bundles\.json\.corrupt-\d{10,})")))
            << names[1];
        EXPECT_EQ(readFile(root_ / names[1]), c.old) << c.name;
        ASSERT_EQ(log.records().size(), 1u) << c.name;
        // Setting a file aside is logged at info level, while a failed write is logged as an
        // error.
        EXPECT_EQ(log.records()[0].level, LogLevel::info);
    }
}

// Lets no file grow past `bytes` for the life of the object: a write beyond it fails with EFBIG
// partway, as a full disk would fail it (the signal that would end the process is ignored).
class FileSizeLimit {
public:
    // SIGXFSZ is ignored first, so going past the size limit makes the write fail with EFBIG
    // instead of ending the process. The soft limit is only ever lowered, never raised.
    explicit FileSizeLimit(rlim_t bytes) {
        oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lowered = old_;
        lowered.rlim_cur = std::min<rlim_t>(old_.rlim_cur, bytes);
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // Puts back the saved limit and signal handler when the scope ends.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit old_{};
    sighandler_t oldHandler_{};
};

// A store write that fails after some of the new text is on disk: the file still holds the old
// store whole (the new text goes to a file of its own that only a finished write renames over
// it), and nothing else is left in the folder.
TEST_F(HostSupportPathsTest, AWriteThatFailsMidwayLeavesTheOldFileWhole) {
    auto file = root_ / "custom-services.json";
    const std::string old = "[\n  \"old\"\n]";
    writeFile(file, old);
    // 4096 strings of 64 characters, each with quotes, comma, newline and indentation, come to
    // about 280 KB, far past the 16 KB limit.
    const std::vector<std::string> large(4096, std::string(64, 'n')); // about 280 KB of JSON
    bool written = true;
    test::LogCapture log;
    {
        // The limit lives only in this block, so the later write runs without it.
        FileSizeLimit limit(16 * 1024);
        written = HostSupportPaths::writeJSON(large, file);
    }
    EXPECT_FALSE(written);
    const std::string now = readFile(file);
    // Comparing with == and printing only the size and first bytes keeps a failure message short
    // instead of dumping the file.
    EXPECT_TRUE(now == old) << "the file now holds " << now.size() << " bytes, beginning "
                            << now.substr(0, 24);
    // The temporary file from the failed write is gone too.
    EXPECT_EQ(temp_.entries(), std::vector<std::string>{"custom-services.json"});
    ASSERT_EQ(log.records().size(), 1u);
    EXPECT_TRUE(
        log.records()[0].message.starts_with("host store write failed (custom-services.json): "))
        << log.records()[0].message;

    // Without the limit the same write goes through whole.
    EXPECT_TRUE(HostSupportPaths::writeJSON(large, file));
    EXPECT_EQ(fromJson<std::vector<std::string>>(readFile(file)), large);
}

// Uses up every descriptor the process may still open, for the life of the object.
class NoDescriptorsLeft {
public:
    NoDescriptorsLeft() {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        rlimit lowered = old_;
        // The soft limit is capped at 512, so the loop that opens /dev/null until open() fails
        // ends quickly. After it, every descriptor up to the limit is held in fds_.
        lowered.rlim_cur = std::min<rlim_t>(old_.rlim_cur, 512);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            fds_.push_back(fd);
    }
    // Frees the held descriptors first, then restores the saved limit.
    ~NoDescriptorsLeft() {
        for (int fd : fds_)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &old_);
    }

private:
    rlimit old_{};
    std::vector<int> fds_;
};

// The two steps of every store write while the process has no descriptor to spare (a busy host
// at its limit): the valid file must neither be taken for a corrupt one nor go missing. (Logging
// is left out here: the sanitizers' own checks need descriptors too.)
TEST_F(HostSupportPathsTest, AFileThatCannotBeOpenedForTheMomentIsNeitherSetAsideNorLost) {
    auto file = root_ / "gui-agent-bundles.json";
    const std::string kept = "[\n  \"kept\"\n]";
    writeFile(file, kept);
    std::optional<fs::path> aside;
    std::exception_ptr writeFailure;
    {
        NoDescriptorsLeft exhausted;
        // Unable to open the file, setAsideIfUndecodable must return nullopt and leave the file in
        // place, not take it for a corrupt one.
        aside = HostSupportPaths::setAsideIfUndecodable(
            file, &HostSupportPaths::decodesAs<std::vector<std::string>>);
        try {
            // The exception is kept and examined only after the block has released the
            // descriptors.
            HostSupportPaths::replaceFile(file, "[]");
        } catch (...) {
            writeFailure = std::current_exception();
        }
    }
    EXPECT_EQ(aside, std::nullopt);
    ASSERT_TRUE(writeFailure);
    try {
        std::rethrow_exception(writeFailure);
    } catch (const std::system_error& e) {
        // EMFILE means the process has reached its own descriptor limit.
        EXPECT_EQ(e.code().value(), EMFILE);
    }
    // No temporary file and no set-aside copy remain, and the original text is intact.
    EXPECT_EQ(temp_.entries(), std::vector<std::string>{"gui-agent-bundles.json"});
    EXPECT_EQ(readFile(file), kept);

    // Once descriptors are free again the next write goes through.
    HostSupportPaths::writeJSON(std::vector<std::string>{"new"}, file);
    EXPECT_EQ(readFile(file), "[\n  \"new\"\n]");
}

TEST_F(HostSupportPathsTest, AFileThisUserMayNotReadIsSetAside) {
    // Mode 0000 does not stop root from reading, so this case only holds for another user.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    auto file = root_ / "gui-agent-bundles.json";
    writeFile(file, "[\"locked\"]", 0000);
    test::LogCapture log;
    HostSupportPaths::writeJSON(std::vector<std::string>{"new"}, file);
    EXPECT_EQ(readFile(file), "[\n  \"new\"\n]");
    // The unreadable file is handled like an undecodable one: the folder holds the new file and a
    // set-aside copy.
    ASSERT_EQ(temp_.entries().size(), 2u);
}

TEST_F(HostSupportPathsTest, ReplaceFileReportsTheFailedStep) {
    try {
        // The missing folder makes creating the temporary file the failing step. The message names
        // that step and the folder, followed by the system's text for ENOENT.
        HostSupportPaths::replaceFile(root_ / "nope" / "x.json", "{}");
        FAIL() << "expected an error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_EQ(std::string(e.what()), "cannot create a temporary file in " +
                                             (root_ / "nope").string() +
                                             ": No such file or directory");
    }
}

} // namespace
} // namespace zelto
