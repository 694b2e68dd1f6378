// Codex sessions on disk: the first line of a session file, and scans of a small home folder.
#include "host/agents/CodexDiscovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/TempDir.h"

namespace zelto {
namespace {

namespace fs = std::filesystem;
using Meta = CodexDiscovery::SessionMeta;
using test::TempDir;
using test::writeFile;

// Each case passes a whole file head to sessionMetaFromHead, and only the text before the first
// newline is parsed. A session_id that is text wins over id. A non-text session_id falls back to
// id, but an empty one gives nothing. The payload must be an object with a non-empty text cwd.
TEST(CodexSessionMeta, ReadsThePayloadOfTheFirstLine) {
    const struct {
        const char* what;
        std::string head;
        std::optional<Meta> meta;
    } cases[] = {
        {"session_id wins over id", R"({"payload":{"session_id":"s-1","id":"i-1","cwd":"/w"}})",
         Meta{"s-1", "/w"}},
        {"id alone",
         R"({"type":"session_meta","payload":{"id":"i-1","cwd":"/w"}})"
         "\n{}",
         Meta{"i-1", "/w"}},
        {"a session_id that is no text falls back to id",
         R"({"payload":{"session_id":7,"id":"i-1","cwd":"/w"}})", Meta{"i-1", "/w"}},
        {"an empty session_id does not fall back",
         R"({"payload":{"session_id":"","id":"i-1","cwd":"/w"}})", std::nullopt},
        {"no cwd", R"({"payload":{"id":"i-1"}})", std::nullopt},
        {"an empty cwd", R"({"payload":{"id":"i-1","cwd":""}})", std::nullopt},
        {"a cwd that is no text", R"({"payload":{"id":"i-1","cwd":["/w"]}})", std::nullopt},
        {"no payload", R"({"id":"i-1","cwd":"/w"})", std::nullopt},
        {"a payload that is no object", R"({"payload":"i-1"})", std::nullopt},
        {"a first line that is no JSON, later lines ignored",
         "not json\n"
         R"({"payload":{"id":"i-1","cwd":"/w"}})",
         std::nullopt},
        {"a first line that is no object", R"([{"payload":{"id":"i-1","cwd":"/w"}}])",
         std::nullopt},
        {"an empty first line",
         "\n"
         R"({"payload":{"id":"i-1","cwd":"/w"}})",
         std::nullopt},
        {"nothing", "", std::nullopt},
    };
    // The streamed case text names the failing case, since all cases share one assertion.
    for (const auto& c : cases)
        EXPECT_EQ(CodexDiscovery::sessionMetaFromHead(c.head), c.meta) << c.what;
}

// The fixture gives each test a fresh temporary home, and scan is handed that home rather than the
// sessions folder beneath it.
class CodexScanTest : public ::testing::Test {
protected:
    TempDir home{"zelto-codex"};
    fs::path sessions = home.path() / ".codex" / "sessions";

    // This is a session file's first line. The id and cwd are pasted in without escaping, so
    // callers pass only text free of quotes and backslashes.
    static std::string line(const std::string& id, const std::string& cwd) {
        return R"({"timestamp":"2026-01-01T00:00:00Z","type":"session_meta","payload":{"id":")" +
               id + R"(","cwd":")" + cwd + R"("}})" + "\n";
    }
    // Access and modification times are set to whole seconds, so a scanned date can be compared
    // with Date{seconds} exactly. A failed ASSERT here returns only from this helper, not from the
    // test.
    static void touch(const fs::path& file, double seconds) {
        timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
    }
    // The second record after the meta line shows that only the first line decides what a file
    // holds.
    void session(const fs::path& relative, const std::string& id, double seconds,
                 const std::string& cwd = "/w") {
        const fs::path file = sessions / relative;
        fs::create_directories(file.parent_path());
        writeFile(file, line(id, cwd) + R"({"type":"response_item"})" + "\n");
        touch(file, seconds);
    }
    // Returns session ids in the order scan returns them, which makes order checks a single vector
    // comparison.
    std::vector<std::string> ids(std::size_t limit = 200) {
        std::vector<std::string> out;
        for (const auto& s : CodexDiscovery::scan(home.path(), limit, 40))
            out.push_back(s.sessionID);
        return out;
    }
};

// A home with no .codex/sessions folder yields an empty result rather than an error.
TEST_F(CodexScanTest, NoSessionsFolderGivesNothing) {
    EXPECT_TRUE(CodexDiscovery::scan(home.path(), 200, 40).empty());
}

TEST_F(CodexScanTest, WalksEveryVisibleFolderAtAnyDepth) {
    session("2026/01/02/rollout-a.jsonl", "deep", 300);
    session("top.jsonl", "top", 200, "/home/ann/proj");
    session(".hidden/x.jsonl", "in-hidden-folder", 400);
    session("2026/.rollout-hidden.jsonl", "hidden-file", 400);
    session("2026/notes.json", "wrong-extension", 400);
    fs::create_directories(sessions / "broken");
    writeFile(sessions / "broken/bad.jsonl", "no json\n" + line("late", "/w"));
    // A link back up the tree is not followed.
    fs::create_directory_symlink(sessions, sessions / "2026/loop");

    // Of the entries made, only two qualify. Hidden folders and files are skipped, only .jsonl
    // names count, and a bad first line drops a file even when a good line follows.
    const auto found = CodexDiscovery::scan(home.path(), 200, 40);
    // Results are newest first: deep at 300 comes before top at 200. A Codex session carries no
    // preview.
    const std::vector<DiscoveredAgentSession> expected{
        {AgentTool::codex, "deep", "/w", Date{300}, std::nullopt},
        {AgentTool::codex, "top", "/home/ann/proj", Date{200}, std::nullopt},
    };
    EXPECT_EQ(found, expected);
}

// `prefix` followed by `n` in decimal.
std::string numbered(const char* prefix, std::size_t n) {
    std::string text = prefix;
    text += std::to_string(n);
    return text;
}

// Three hundred sessions spread over seven folders, dated 1000 to 1299, are cut to the 200 newest
// whatever their folder. For example, k = 0 is s299 and k = 199 is s100.
TEST_F(CodexScanTest, KeepsTheNewestWithoutPreviews) {
    for (int i = 0; i < 300; ++i)
        session(numbered("d", i % 7) + numbered("/s", i) + ".jsonl", numbered("s", i), 1000 + i);
    const auto found = CodexDiscovery::scan(home.path(), 200, 40);
    ASSERT_EQ(found.size(), 200u);
    for (std::size_t k = 0; k < found.size(); ++k) {
        EXPECT_EQ(found[k].sessionID, numbered("s", 299 - k));
        EXPECT_EQ(found[k].preview, std::nullopt);
    }
}

// c, dated 60, comes first. The three dated 50 keep the walk order. Names sort "a" before
// "a.jsonl" before "b", so a/9 comes before a.jsonl, and b/2 comes last.
TEST_F(CodexScanTest, EqualDatesKeepTheWalkOrder) {
    session("b/2.jsonl", "b2", 50);
    session("a/9.jsonl", "a9", 50);
    session("a.jsonl", "a", 50);
    session("c.jsonl", "c", 60);
    // By name within each folder, a subfolder walked where it is met.
    EXPECT_EQ(ids(), (std::vector<std::string>{"c", "a9", "a", "b2"}));
}

// The same file is rewritten for both sizes. With its newline, a 65535-byte line still fits in 64
// KiB, while a 65537-byte line is cut before its closing braces.
TEST_F(CodexScanTest, ReadsAtMost64KiBOfTheFirstLine) {
    const std::string padded = R"({"payload":{"id":"long","cwd":"/w","pad":")";
    for (std::size_t lineSize : {std::size_t{65535}, std::size_t{65537}}) {
        // The filler length subtracts the prefix and the three closing characters, so the line is
        // exactly lineSize bytes long, as the next assertion checks.
        std::string first = padded + std::string(lineSize - padded.size() - 3, 'p') + "\"}}";
        ASSERT_EQ(first.size(), lineSize);
        fs::create_directories(sessions);
        writeFile(sessions / "long.jsonl", first + "\n");
        const auto meta = CodexDiscovery::sessionMeta(sessions / "long.jsonl");
        if (lineSize < 65536)
            EXPECT_EQ(meta, (Meta{"long", "/w"}));
        else
            EXPECT_EQ(meta, std::nullopt) << "a first line cut at 64 KiB does not parse";
    }
}

TEST_F(CodexScanTest, PassesOverWhatIsNoRegularFile) {
    fs::create_directories(sessions);
    // A FIFO opened for reading would wait for a writer. A folder that merely ends in .jsonl must
    // also be passed over.
    ASSERT_EQ(::mkfifo((sessions / "pipe.jsonl").c_str(), 0600), 0);
    fs::create_directories(sessions / "folder.jsonl");
    session("ok.jsonl", "ok", 10);
    EXPECT_EQ(ids(), (std::vector<std::string>{"ok"}));
}

} // namespace
} // namespace zelto
