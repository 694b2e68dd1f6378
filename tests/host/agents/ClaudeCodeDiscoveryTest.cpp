// Claude Code sessions on disk: decoding project folder names, previews of transcript tails, and
// scans of a small home folder.
#include "host/agents/ClaudeCodeDiscovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "tests/support/TempDir.h"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

// A folder tree given as its paths; every prefix of a path is a folder.
ClaudeCodeDiscovery::ListFolder treeOf(std::vector<std::string> paths) {
    auto folders = std::make_shared<std::map<std::string, std::map<std::string, bool>>>();
    for (const auto& path : paths) {
        std::string parent = "/";
        std::size_t start = 1;
        while (start <= path.size()) {
            std::size_t end = path.find('/', start);
            const bool last = end == std::string::npos;
            if (last)
                end = path.size();
            const std::string name = path.substr(start, end - start);
            auto& isFolder = (*folders)[parent][name];
            isFolder = isFolder || !last || path.ends_with('/');
            parent = (parent == "/" ? "" : parent) + "/" + name;
            start = end + 1;
        }
    }
    return [folders](const std::string& folder) {
        std::vector<ClaudeCodeDiscovery::Entry> out;
        if (auto it = folders->find(folder); it != folders->end())
            for (const auto& [name, isFolder] : it->second)
                out.push_back({name, isFolder});
        return out;
    };
}

TEST(ClaudeProjectPath, DecodesAgainstTheFoldersThatExist) {
    const struct {
        const char* name;
        std::vector<std::string> tree;
        const char* path;
    } cases[] = {
        // The hyphen inside web-app looks like a separator: the search finds the real folder.
        {"-Users-ann-web-app", {"/Users/ann/web-app/"}, "/Users/ann/web-app"},
        // Nothing of it exists: every hyphen is a separator.
        {"-Users-ann-web-app", {"/opt/"}, "/Users/ann/web/app"},
        {"-Users-ann-web-app", {}, "/Users/ann/web/app"},
        // The shortest entry that leads to a full match wins...
        {"-Users-ann-web-app",
         {"/Users/ann/web/app/", "/Users/ann/web-app/"},
         "/Users/ann/web/app"},
        // ...but one that leads nowhere gives way to a longer one.
        {"-Users-ann-web-app",
         {"/Users/ann/web/other/", "/Users/ann/web-app/"},
         "/Users/ann/web-app"},
        // The last piece may be a file.
        {"-srv-notes-txt", {"/srv/notes-txt"}, "/srv/notes-txt"},
        // The tool writes ".", "_" and blanks as "-" too.
        {"-home-ann-my-app", {"/home/ann/my_app/"}, "/home/ann/my_app"},
        {"-home-ann--config-zed", {"/home/ann/.config/zed/"}, "/home/ann/.config/zed"},
        {"-home-ann-v1-2-old-site", {"/home/ann/v1.2 old site/"}, "/home/ann/v1.2 old site"},
        {"-home-ann-caf--x", {"/home/ann/caf\xC3\xA9-x/"}, "/home/ann/caf\xC3\xA9-x"},
        // A folder spelled exactly as in the name wins over one only written alike.
        {"-home-ann-my-app", {"/home/ann/my_app/", "/home/ann/my-app/"}, "/home/ann/my-app"},
        // Part of a path that exists, the rest decoded naively.
        {"-home-ann-gone-away", {"/home/ann/"}, "/home/ann/gone/away"},
        // Empty pieces are kept in the fallback.
        {"-a--b", {}, "/a//b"},
        {"", {}, "/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClaudeCodeDiscovery::decodeProjectPath(c.name, treeOf(c.tree)), c.path) << c.name;
}

TEST(ClaudeProjectPath, SearchesAtMostSixtyFourLevelsDown) {
    for (int levels : {64, 65}) {
        std::string real, name;
        for (int i = 0; i < levels; ++i) {
            real += "/a-b";
            name += "-a-b";
        }
        std::string naive = name;
        std::replace(naive.begin(), naive.end(), '-', '/');
        EXPECT_EQ(ClaudeCodeDiscovery::decodeProjectPath(name, treeOf({real + "/"})),
                  levels == 64 ? real : naive)
            << levels;
    }
}

// "a" and "a-a" in every folder (as two links to "." make them on a disk): every way of cutting
// "a-a-a-…-a-b" into them leads one folder deeper, and none matches to the end. Trying them all
// would list folders for hours; the search gives up after its share and decodes naively.
TEST(ClaudeProjectPath, GivesUpASearchWithTooManyWaysDown) {
    std::size_t listed = 0;
    const ClaudeCodeDiscovery::ListFolder everywhere = [&listed](const std::string&) {
        if (++listed > ClaudeCodeDiscovery::kMaxListings)
            throw std::runtime_error("listed more folders than a search may");
        return std::vector<ClaudeCodeDiscovery::Entry>{{"a", true}, {"a-a", true}};
    };
    std::string name;
    for (int i = 0; i < 60; ++i)
        name += "-a";
    name += "-b";
    std::string naive = name;
    std::replace(naive.begin(), naive.end(), '-', '/');
    EXPECT_EQ(ClaudeCodeDiscovery::decodeProjectPath(name, everywhere), naive);
    EXPECT_EQ(listed, ClaudeCodeDiscovery::kMaxListings);
    // A match within the share is still found.
    listed = 0;
    EXPECT_EQ(ClaudeCodeDiscovery::decodeProjectPath("-a-a-a-a", everywhere), "/a/a/a/a");
}

TEST(ClaudeProjectPath, EncodesLikeTheTool) {
    EXPECT_EQ(ClaudeCodeDiscovery::encodedName("Web_App 2.0"), "Web-App-2-0");
    EXPECT_EQ(ClaudeCodeDiscovery::encodedName("caf\xC3\xA9"), "caf-");
    EXPECT_EQ(ClaudeCodeDiscovery::encodedName("\xF0\x9F\x98\x80x"), "--x"); // two UTF-16 units
    EXPECT_EQ(ClaudeCodeDiscovery::encodedName("a\xFF"), "a-");
}

std::string userLine(const std::string& content) {
    return R"({"type":"user","message":{"role":"user","content":)" + content + "}}";
}

TEST(ClaudePreview, TakesTheLatestSummaryElseTheFirstUserText) {
    const std::string longText(200, 'x');
    const struct {
        const char* what;
        std::string tail;
        std::optional<std::string> preview;
    } cases[] = {
        {"summary after an earlier user line",
         userLine(R"("fix the build")") + "\n" + R"({"type":"summary","summary":"Build fixed"})",
         "Build fixed"},
        {"the later of two summaries",
         R"({"type":"summary","summary":"first"})"
         "\n" +
             userLine(R"("hello")") + "\n" + R"({"type":"summary","summary":"second"})" + "\n",
         "second"},
        {"an empty summary does not count",
         userLine(R"("hello")") + "\n" + R"({"type":"summary","summary":""})", "hello"},
        {"the first user text, not a later one", userLine(R"("one")") + "\n" + userLine(R"("two")"),
         "one"},
        {"content list: the text item after an image",
         userLine(R"([{"type":"image","source":{}},{"type":"text","text":"look at this"}])"),
         "look at this"},
        {"content list: an empty text item is passed over",
         userLine(R"([{"type":"text","text":""},{"type":"text","text":"second item"}])"),
         "second item"},
        {"a user line without text leaves room for the next",
         userLine(R"([{"type":"tool_result","content":"ok"}])") + "\n" + userLine(R"("next")"),
         "next"},
        {"assistant lines are not user texts",
         R"({"type":"assistant","message":{"content":"I did it"}})", std::nullopt},
        {"200 characters: 160 and an ellipsis", userLine("\"" + longText + "\""),
         std::string(160, 'x') + "\xE2\x80\xA6"},
        {"line breaks inside become spaces", userLine(R"("  line one\nline two\n")"),
         "line one line two"},
        {"only blanks", userLine(R"("   \n ")"), std::nullopt},
        {"lines that are no JSON objects are passed over",
         "{not json\n[1,2]\n\"text\"\n\n" + userLine(R"("kept")"), "kept"},
        {"nothing usable", R"({"type":"system"})", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClaudeCodeDiscovery::previewFromTail(c.tail), c.preview) << c.what;
}

TEST(ClaudePreview, CountsUserPerceivedCharacters) {
    // 170 e-acute letters written as e plus a combining accent: 340 code points.
    std::string text;
    for (int i = 0; i < 170; ++i)
        text += "e\xCC\x81";
    const auto preview = ClaudeCodeDiscovery::previewFromTail(userLine("\"" + text + "\""));
    ASSERT_TRUE(preview);
    EXPECT_EQ(*preview, text.substr(0, 160 * 3) + "\xE2\x80\xA6");
}

// 80 lines ended by "\r\n": 159 characters as written, 238 once the line feeds are spaces. The
// preview is measured as shown.
TEST(ClaudePreview, IsMeasuredWithItsLineFeedsAsSpaces) {
    std::string text = "x";
    for (int i = 1; i < 80; ++i)
        text += "\\r\\nx";
    const auto preview = ClaudeCodeDiscovery::previewFromTail(userLine("\"" + text + "\""));
    ASSERT_TRUE(preview);
    std::string shown = "x";
    while (shown.size() < 160)
        shown += "\r x";
    EXPECT_EQ(*preview, shown.substr(0, 160) + "\xE2\x80\xA6");
}

TEST(ClaudePreview, AWindowStartingInsideACharacterHasNone) {
    std::string tail = "\xA9";
    tail += userLine(R"("hi")");
    EXPECT_EQ(ClaudeCodeDiscovery::previewFromTail(tail), std::nullopt);
}

// A home folder with a projects folder, and helpers to fill it.
class ClaudeScanTest : public ::testing::Test {
protected:
    TempDir home{"zelto-claude"};
    fs::path projects = home.path() / ".claude" / "projects";

    // A project folder for a real folder inside the home folder.
    fs::path project(const std::string& relative) {
        const fs::path real = home.path() / relative;
        fs::create_directories(real);
        std::string name = real.string();
        for (auto& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch)))
                ch = '-';
        fs::create_directories(projects / name);
        return projects / name;
    }
    static void touch(const fs::path& file, double seconds) {
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
    }
    static std::string uuidFor(int i) {
        char text[40];
        std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", i, i);
        return text;
    }
    // A transcript whose preview is "session <i>", last changed at `seconds`.
    fs::path transcript(const fs::path& folder, int i, double seconds) {
        const fs::path file = folder / (uuidFor(i) + ".jsonl");
        writeFile(file, userLine("\"session " + std::to_string(i) + "\"") + "\n");
        touch(file, seconds);
        return file;
    }
};

TEST_F(ClaudeScanTest, NoProjectsFolderGivesNothing) {
    EXPECT_TRUE(ClaudeCodeDiscovery::scan(home.path(), 200, 40).empty());
}

TEST_F(ClaudeScanTest, ListsOnlyTranscriptsNamedBySessionIDs) {
    const fs::path folder = project("work/web-app");
    writeFile(folder / "notes.txt", "x");
    writeFile(folder / "not-a-uuid.jsonl", userLine(R"("x")"));
    writeFile(folder / (uuidFor(9) + ".JSONL"), userLine(R"("x")"));
    fs::create_directories(folder / (uuidFor(8) + ".jsonl"));
    fs::create_directories(folder / "sub");
    transcript(folder / "sub", 7, 1000);
    const std::string upper = "ABCDEF01-0000-4000-8000-0000000000AA";
    writeFile(folder / (upper + ".jsonl"), userLine(R"("upper")"));
    touch(folder / (upper + ".jsonl"), 2000);
    transcript(folder, 1, 1500);
    writeFile(projects / "stray-file", "x");

    const auto sessions = ClaudeCodeDiscovery::scan(home.path(), 200, 40);
    const std::string path = (home.path() / "work/web-app").string();
    const std::vector<DiscoveredClaudeSession> expected{
        {upper, path, Date{2000}, "upper"},
        {uuidFor(1), path, Date{1500}, "session 1"},
    };
    EXPECT_EQ(sessions, expected);
}

TEST_F(ClaudeScanTest, KeepsTheNewestWithPreviewsForTheFirstFew) {
    const fs::path a = project("a"), b = project("b_c");
    for (int i = 0; i < 250; ++i)
        transcript(i % 2 ? a : b, i, 10000 + i);
    const auto sessions = ClaudeCodeDiscovery::scan(home.path(), 200, 40);
    ASSERT_EQ(sessions.size(), 200u);
    for (std::size_t k = 0; k < sessions.size(); ++k) {
        const int i = 249 - static_cast<int>(k);
        EXPECT_EQ(sessions[k].sessionID, uuidFor(i));
        EXPECT_EQ(sessions[k].modified, Date{10000.0 + i});
        EXPECT_EQ(sessions[k].projectPath, (home.path() / (i % 2 ? "a" : "b_c")).string());
        if (k < 40)
            EXPECT_EQ(sessions[k].preview, "session " + std::to_string(i));
        else
            EXPECT_EQ(sessions[k].preview, std::nullopt) << k;
    }
}

TEST_F(ClaudeScanTest, EqualDatesKeepTheListingOrder) {
    const fs::path a = project("a"), b = project("b");
    transcript(b, 3, 500);
    transcript(a, 2, 500);
    transcript(a, 1, 500);
    transcript(a, 4, 100);
    const auto sessions = ClaudeCodeDiscovery::scan(home.path(), 200, 0);
    std::vector<std::string> ids;
    for (const auto& s : sessions)
        ids.push_back(s.sessionID);
    // Project folders and files are listed by name.
    EXPECT_EQ(ids, (std::vector<std::string>{uuidFor(1), uuidFor(2), uuidFor(3), uuidFor(4)}));
    for (const auto& s : sessions)
        EXPECT_EQ(s.preview, std::nullopt);
}

TEST_F(ClaudeScanTest, ReadsOnlyTheLast64KiB) {
    const fs::path folder = project("w");
    // The user line is the file's first line; the filler after it makes the file 65536 or 65537
    // bytes long. Read from its start, the first line parses; one byte later it is cut.
    const std::string first = userLine(R"("from the start")") + "\n";
    for (std::size_t size : {std::size_t{65536}, std::size_t{65537}}) {
        std::string filler = "{\"type\":\"x\",\"pad\":\"";
        const std::size_t tail = std::string("\"}\n").size();
        filler += std::string(size - first.size() - filler.size() - tail, 'p') + "\"}\n";
        const fs::path file = folder / (uuidFor(static_cast<int>(size)) + ".jsonl");
        writeFile(file, first + filler);
        ASSERT_EQ(fs::file_size(file), size);
        const auto preview = ClaudeCodeDiscovery::preview(file);
        if (size == 65536)
            EXPECT_EQ(preview, "from the start");
        else
            EXPECT_EQ(preview, std::nullopt);
    }
}

TEST_F(ClaudeScanTest, ATailStartingInsideACharacterHasNoPreview) {
    const fs::path folder = project("w");
    // "é" is two bytes: the 64 KiB window starts at its second byte.
    std::string content = "\xC3\xA9" + std::string("\n") + userLine(R"("hi")") + "\n";
    content.insert(2, std::string(65536 - content.size() + 1, ' '));
    const fs::path file = folder / (uuidFor(1) + ".jsonl");
    writeFile(file, content);
    EXPECT_EQ(ClaudeCodeDiscovery::preview(file), std::nullopt);
    // One blank fewer: the window starts with the whole character.
    writeFile(file, content.erase(2, 1));
    EXPECT_EQ(ClaudeCodeDiscovery::preview(file), "hi");
}

TEST_F(ClaudeScanTest, FindsATranscriptForAPreviewInAnyProjectFolder) {
    const fs::path a = project("a"), hidden = projects / ".hidden";
    fs::create_directories(hidden);
    writeFile(hidden / (uuidFor(5) + ".jsonl"), userLine(R"("in a hidden folder")"));
    transcript(a, 6, 100);
    EXPECT_EQ(ClaudeCodeDiscovery::preview(uuidFor(5), projects), "in a hidden folder");
    EXPECT_EQ(ClaudeCodeDiscovery::preview(uuidFor(6), projects), "session 6");
    EXPECT_EQ(ClaudeCodeDiscovery::preview(uuidFor(7), projects), std::nullopt);
    // Hidden project folders are not scanned for sessions.
    const auto sessions = ClaudeCodeDiscovery::scan(home.path(), 200, 40);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].sessionID, uuidFor(6));
}

TEST_F(ClaudeScanTest, ANamedPipeIsNotWaitedOn) {
    const fs::path folder = project("w");
    const fs::path pipe = folder / (uuidFor(1) + ".jsonl");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto sessions = ClaudeCodeDiscovery::scan(home.path(), 200, 40);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].preview, std::nullopt);
}

TEST_F(ClaudeScanTest, DecodesProjectFoldersAgainstTheRealDisk) {
    const fs::path folder = project("my_app.v2");
    transcript(folder, 1, 100);
    const auto sessions = ClaudeCodeDiscovery::scan(home.path(), 200, 40);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].projectPath, (home.path() / "my_app.v2").string());
}

} // namespace
} // namespace zelto
