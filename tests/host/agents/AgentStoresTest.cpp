// The agent catalog and the host extras store, persisted in a data folder of the test's own.
#include <gtest/gtest.h>

#include <filesystem>

#include "host/agents/FileAgentCatalog.h"
#include "host/agents/FileHostExtrasStore.h"
#include "host/base/HostSupportPaths.h"
#include "kit/json/Json.h"
#include "tests/support/TempDir.h"

namespace zelto {
namespace {

// Test ids are literals that parse, so the optional is dereferenced directly.
Uuid id(const char* text) {
    return *Uuid::parse(text);
}

// A user entry with a fixed command, folder and one env pair. The builtin flag can be set to check
// that saves clear it.
AgentCatalogEntry userEntry(const char* uuid, std::string name, bool builtin = false) {
    return AgentCatalogEntry{id(uuid),     std::move(name), "aider",     "~/src",
                             {{"K", "V"}}, builtin,         std::nullopt};
}

// Marks built-ins with "*", so one list of strings shows both order and flag.
std::vector<std::string> names(const std::vector<AgentCatalogEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.name + (e.builtin ? "*" : ""));
    return out;
}

// Reads the list back from disk to compare what was persisted with what the catalog returns.
std::vector<AgentCatalogEntry> storedCatalog(const test::TempDir& dir) {
    return fromJson<std::vector<AgentCatalogEntry>>(
        test::readFile(dir.path() / FileAgentCatalog::kFileName));
}

const char* kUser1 = "11111111-1111-4111-8111-111111111111";
const char* kUser2 = "22222222-2222-4222-8222-222222222222";

// A fresh folder yields the two built-ins in fixed order. Their working folder is the user's home
// folder. They are written to a file with mode 0600 that holds the "builtin" key and the id text.
TEST(FileAgentCatalogTest, FirstStartWritesTheTwoBuiltins) {
    test::TempDir dir("zelto-catalog");
    FileAgentCatalog catalog(dir.path());
    const auto home = HostSupportPaths::homeFolder().string();
    const auto all = catalog.all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], (AgentCatalogEntry{id("0B0111A0-0000-4000-A000-000000000001"),
                                         "Claude Code",
                                         "claude",
                                         home,
                                         {},
                                         true,
                                         "sparkles"}));
    EXPECT_EQ(all[1], (AgentCatalogEntry{id("0B0111A0-0000-4000-A000-000000000002"),
                                         "Codex",
                                         "codex",
                                         home,
                                         {},
                                         true,
                                         "chevron.left.forwardslash.chevron.right"}));
    EXPECT_EQ(storedCatalog(dir), all);
    EXPECT_EQ(test::modeOf(catalog.url()), 0600u);
    const auto text = test::readFile(catalog.url());
    EXPECT_NE(text.find("\"builtin\""), std::string::npos);
    EXPECT_NE(text.find("0B0111A0-0000-4000-A000-000000000001"), std::string::npos);
}

// The rows show the built-ins always coming first from code, and a stored entry under a built-in
// id being replaced by the code's version. Retired ids are dropped whatever their flag, while
// other entries keep their order. One element missing env makes the whole file unreadable. The
// symbol may be absent. A builtin flag read from the file stays on a user id ("A*"). Duplicate ids
// are both kept.
TEST(FileAgentCatalogTest, LoadTable) {
    auto builtinCopy = FileAgentCatalog::builtins()[0];
    builtinCopy.name = "My Claude";
    builtinCopy.command = "claude --fast";
    struct Case {
        std::string name;
        std::string file;
        std::vector<std::string> expected;
    } cases[] = {
        {"stored built-in copy is replaced",
         toCompactJson(std::vector<AgentCatalogEntry>{builtinCopy, userEntry(kUser1, "Mine")}),
         {"Claude Code*", "Codex*", "Mine"}},
        {"retired ids are dropped, others keep their order",
         toCompactJson(std::vector<AgentCatalogEntry>{
             userEntry(kUser2, "Second"),
             userEntry("0B0111A0-0000-4000-A000-000000000003", "Old1", true),
             userEntry("0B0111A0-0000-4000-A000-000000000004", "Old2"),
             userEntry("0B0111A0-0000-4000-A000-000000000005", "Old3"),
             userEntry(kUser1, "First")}),
         {"Claude Code*", "Codex*", "Second", "First"}},
        {"an element without env spoils the whole file",
         R"([{"id":"11111111-1111-4111-8111-111111111111","name":"A","command":"a",
             "workingDirectory":"/","builtin":false},
            {"id":"22222222-2222-4222-8222-222222222222","name":"B","command":"b",
             "workingDirectory":"/","env":{},"builtin":false}])",
         {"Claude Code*", "Codex*"}},
        {"symbol is optional",
         R"([{"id":"11111111-1111-4111-8111-111111111111","name":"A","command":"a",
             "workingDirectory":"/","env":{},"builtin":true}])",
         {"Claude Code*", "Codex*", "A*"}},
        {"two entries of one id are both kept",
         toCompactJson(
             std::vector<AgentCatalogEntry>{userEntry(kUser1, "A"), userEntry(kUser1, "B")}),
         {"Claude Code*", "Codex*", "A", "B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own folder, so files from one row never reach the next.
        test::TempDir dir("zelto-catalog");
        test::writeFile(dir.path() / FileAgentCatalog::kFileName, c.file);
        FileAgentCatalog catalog(dir.path());
        EXPECT_EQ(names(catalog.all()), c.expected);
        EXPECT_EQ(names(storedCatalog(dir)), c.expected); // rewritten at load
    }
}

// The unreadable file is renamed with a ".corrupt-" suffix and its bytes kept. Then a new file
// with only the built-ins is written, leaving exactly two files.
TEST(FileAgentCatalogTest, ACorruptFileIsSetAsideBeforeItIsReplaced) {
    test::TempDir dir("zelto-catalog");
    test::writeFile(dir.path() / FileAgentCatalog::kFileName, "{not json");
    FileAgentCatalog catalog(dir.path());
    EXPECT_EQ(names(catalog.all()), (std::vector<std::string>{"Claude Code*", "Codex*"}));
    auto entries = dir.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], FileAgentCatalog::kFileName);
    EXPECT_TRUE(entries[1].starts_with(std::string(FileAgentCatalog::kFileName) + ".corrupt-"));
    EXPECT_EQ(test::readFile(dir.path() / entries[1]), "{not json");
}

// The first entry with the new entry's id is replaced in place, and an unknown id is appended. The
// saved entry's builtin flag is cleared in both cases ("A", never "A*").
TEST(UpsertUserPresetTest, ReplacesTheFirstOfItsIdInPlaceOrAppendsNeverBuiltIn) {
    using L = std::vector<std::string>;
    const char* kUser3 = "33333333-3333-4333-8333-333333333333";
    const struct {
        std::vector<AgentCatalogEntry> before;
        AgentCatalogEntry entry;
        L after;
    } cases[] = {
        {{}, userEntry(kUser1, "A"), L{"A"}},
        {{}, userEntry(kUser1, "A", true), L{"A"}},
        {{userEntry(kUser1, "A"), userEntry(kUser2, "B")}, userEntry(kUser1, "A2"), L{"A2", "B"}},
        {{userEntry(kUser1, "A"), userEntry(kUser2, "B", true)},
         userEntry(kUser2, "B2"),
         L{"A", "B2"}},
        {{userEntry(kUser1, "A"), userEntry(kUser2, "B")},
         userEntry(kUser3, "C"),
         L{"A", "B", "C"}},
        // Only the first of a repeated id is replaced.
        {{userEntry(kUser1, "A"), userEntry(kUser2, "B"), userEntry(kUser1, "A-again")},
         userEntry(kUser1, "A2", true),
         L{"A2", "B", "A-again"}},
    };
    for (const auto& c : cases) {
        auto entries = c.before;
        upsertUserPreset(entries, c.entry);
        EXPECT_EQ(names(entries), c.after) << c.entry.name;
    }
    // The whole entry is replaced, not only its name.
    std::vector<AgentCatalogEntry> entries{userEntry(kUser1, "A")};
    auto edited = userEntry(kUser1, "A");
    edited.command = "codex --full-auto";
    edited.env.clear();
    upsertUserPreset(entries, edited);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].command, "codex --full-auto");
    EXPECT_TRUE(entries[0].env.empty());
}

// The catalog starts with a duplicated user id to show where saves and deletes act.
TEST(FileAgentCatalogTest, SaveAndDeleteTable) {
    test::TempDir dir("zelto-catalog");
    test::writeFile(dir.path() / FileAgentCatalog::kFileName,
                    toCompactJson(std::vector<AgentCatalogEntry>{
                        userEntry(kUser1, "A"), userEntry(kUser2, "B"), userEntry(kUser1, "A2")}));
    FileAgentCatalog catalog(dir.path());
    using L = std::vector<std::string>;
    EXPECT_EQ(names(catalog.all()), (L{"Claude Code*", "Codex*", "A", "B", "A2"}));

    // A save under a built-in id is refused and writes nothing.
    std::filesystem::remove(catalog.url());
    EXPECT_EQ(names(catalog.upsert(userEntry("0B0111A0-0000-4000-A000-000000000001", "Evil"))),
              (L{"Claude Code*", "Codex*", "A", "B", "A2"}));
    EXPECT_FALSE(std::filesystem::exists(catalog.url()));
    // Deleting a built-in is refused the same way.
    EXPECT_EQ(names(catalog.deleteEntry(FileAgentCatalog::kCodexID)),
              (L{"Claude Code*", "Codex*", "A", "B", "A2"}));
    EXPECT_FALSE(std::filesystem::exists(catalog.url()));

    // A save replaces the first entry of its id in place and is never built in.
    EXPECT_EQ(names(catalog.upsert(userEntry(kUser1, "A-new", true))),
              (L{"Claude Code*", "Codex*", "A-new", "B", "A2"}));
    EXPECT_EQ(names(storedCatalog(dir)), (L{"Claude Code*", "Codex*", "A-new", "B", "A2"}));
    // A new id is appended, its built-in flag cleared.
    EXPECT_EQ(names(catalog.upsert(userEntry("33333333-3333-4333-8333-333333333333", "C", true))),
              (L{"Claude Code*", "Codex*", "A-new", "B", "A2", "C"}));
    // A delete removes every entry of the id.
    EXPECT_EQ(names(catalog.deleteEntry(id(kUser1))), (L{"Claude Code*", "Codex*", "B", "C"}));
    // Deleting an unknown id still writes the file.
    std::filesystem::remove(catalog.url());
    // The file was removed just before, so finding it again proves this delete wrote it.
    catalog.deleteEntry(id("44444444-4444-4444-8444-444444444444"));
    EXPECT_EQ(names(storedCatalog(dir)), (L{"Claude Code*", "Codex*", "B", "C"}));
    ASSERT_TRUE(catalog.entry(id(kUser2)));
    EXPECT_EQ(catalog.entry(id(kUser2))->name, "B");
    EXPECT_FALSE(catalog.entry(id(kUser1)));
}

// A save does not filter retired ids, so the in-memory list holds three entries. The next load
// drops the retired one and leaves the two built-ins.
TEST(FileAgentCatalogTest, ARetiredIdSavedLastsUntilTheNextLoad) {
    test::TempDir dir("zelto-catalog");
    {
        FileAgentCatalog catalog(dir.path());
        auto list = catalog.upsert(userEntry("0B0111A0-0000-4000-A000-000000000004", "Retired"));
        EXPECT_EQ(list.size(), 3u);
    }
    FileAgentCatalog reloaded(dir.path());
    EXPECT_EQ(reloaded.all().size(), 2u);
}

// The id defaults to kUser1, so saving a second service without an id replaces the first.
CustomService service(std::string name, std::optional<std::uint16_t> port,
                      std::optional<std::string> url, std::optional<std::string> note = {},
                      const char* uuid = kUser1) {
    return CustomService{id(uuid), std::move(name), port, std::move(url), std::move(note)};
}

TEST(CustomServiceRowTest, Table) {
    using R = std::optional<ServiceDescriptor>;
    struct Case {
        std::string name;
        CustomService service;
        R expected;
    } cases[] = {
        {"port wins over address", service("Web", 3000, "https://example.com:9"),
         ServiceDescriptor{3000, "Web", 0, "Web", true}},
        {"https localhost without port", service("S", {}, "https://localhost/x"),
         ServiceDescriptor{443, "S", 0, "S", true}},
        {"http 127.0.0.1 without port", service("S", {}, "http://127.0.0.1"),
         ServiceDescriptor{80, "S", 0, "S", true}},
        {"host in capitals is not loopback", service("S", {}, "HTTP://LOCALHOST:3000"),
         ServiceDescriptor{3000, "S", 0, "S", false}},
        {"IPv6 loopback", service("S", {}, "http://[::1]:8080/"),
         ServiceDescriptor{8080, "S", 0, "S", true}},
        {"another host", service("S", {}, "http://192.168.1.5:81", "note"),
         ServiceDescriptor{81, "S", 0, "note", false}},
        {"empty note stays empty", service("S", 5000, {}, ""),
         ServiceDescriptor{5000, "S", 0, "", true}},
        {"no scheme but a host", service("S", {}, "//localhost:8000"),
         ServiceDescriptor{8000, "S", 0, "S", true}},
        {"bare host and port reads as scheme and path", service("S", {}, "localhost:3000"), {}},
        {"bare host", service("S", {}, "example.com"), {}},
        {"does not parse", service("S", {}, "http://a b"), {}},
        {"port beyond 65535", service("S", {}, "http://localhost:70000"), {}},
        {"port not a number", service("S", {}, "http://localhost:80x"), {}},
        {"neither port nor address", service("S", {}, {}), {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(customServiceRow(c.service), c.expected) << c.name;
}

// Nothing is written until the first change. Saving an existing id removes the old entry and
// appends the new one at the end. A service whose address gives no row stays stored. The file has
// mode 0600, and a reload restores the list.
TEST(FileHostExtrasStoreTest, ServicesPersistAndAnEditMovesToTheEnd) {
    test::TempDir dir("zelto-extras");
    {
        FileHostExtrasStore store(dir.path());
        EXPECT_TRUE(store.customServices().empty());
        EXPECT_TRUE(dir.entries().empty()); // nothing written at first start
        store.addService(service("A", 1000, {}, {}, kUser1));
        store.addService(service("B", {}, "nonsense", {}, kUser2));
        auto list = store.addService(service("A2", 1001, {}, {}, kUser1));
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].name, "B");
        EXPECT_EQ(list[1].name, "A2");
        // B stays stored but yields no row.
        EXPECT_EQ(store.serviceDescriptors(),
                  (std::vector<ServiceDescriptor>{{1001, "A2", 0, "A2", true}}));
        EXPECT_EQ(test::modeOf(dir.path() / FileHostExtrasStore::kServicesFileName), 0600u);
    }
    FileHostExtrasStore reloaded(dir.path());
    auto list = reloaded.customServices();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1], service("A2", 1001, {}, {}, kUser1));
    EXPECT_EQ(reloaded.removeService(id(kUser1)).size(), 1u);
    // Removing an unknown id leaves the list as it was.
    EXPECT_EQ(reloaded.removeService(id("55555555-5555-4555-8555-555555555555")).size(), 1u);
}

// Loaded bundles are kept exactly as stored, with no trimming or deduplication. A set trims white
// space, including non-ASCII white space. It drops empty strings and exact duplicates but keeps
// spellings that differ only in case, and it writes the cleaned list.
TEST(FileHostExtrasStoreTest, BundlesAreCleanedWhenSetAndKeptAsStoredWhenLoaded) {
    test::TempDir dir("zelto-extras");
    test::writeFile(dir.path() / FileHostExtrasStore::kBundlesFileName, R"([" a ", "a", "", "a"])");
    FileHostExtrasStore store(dir.path());
    EXPECT_EQ(store.guiAgentBundles(), (std::vector<std::string>{" a ", "a", "", "a"}));
    store.setGUIAgentBundles({"  com.x.App\t", "", "com.x.App", "COM.X.APP", " \xC2\xA0"});
    EXPECT_EQ(store.guiAgentBundles(), (std::vector<std::string>{"com.x.App", "COM.X.APP"}));
    EXPECT_EQ(fromJson<std::vector<std::string>>(
                  test::readFile(dir.path() / FileHostExtrasStore::kBundlesFileName)),
              (std::vector<std::string>{"com.x.App", "COM.X.APP"}));
}

// One unreadable file spoils only its own list: the bundles still load. The set-aside copy is
// checked after a write, since addService is what replaces the file.
TEST(FileHostExtrasStoreTest, ACorruptFileGivesAnEmptyListAndIsSetAside) {
    test::TempDir dir("zelto-extras");
    test::writeFile(dir.path() / FileHostExtrasStore::kServicesFileName, "[{\"name\":1}]");
    test::writeFile(dir.path() / FileHostExtrasStore::kBundlesFileName, R"(["ok"])");
    FileHostExtrasStore store(dir.path());
    EXPECT_TRUE(store.customServices().empty());
    EXPECT_EQ(store.guiAgentBundles(), std::vector<std::string>{"ok"});
    store.addService(service("A", 1, {}));
    bool setAside = false;
    for (const auto& e : dir.entries())
        setAside |=
            e.starts_with(std::string(FileHostExtrasStore::kServicesFileName) + ".corrupt-");
    EXPECT_TRUE(setAside);
}

} // namespace
} // namespace zelto
