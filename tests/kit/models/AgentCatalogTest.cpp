/*
 * Tests the JSON form of agent catalog entries, external agents and custom services, and the
 * project-name and URL helpers these models compute. Each test builds values around one fixed id.
 * It compares exact compact text where key order or omitted keys matter. Otherwise it relies on
 * expectRoundTrip, which checks both the compact writer and the store writer against the reader.
 * URL input cases run as a parameterised table.
 */
#include "kit/models/AgentCatalog.h"
#include "kit/models/Models.h"

#include "tests/kit/json/JsonTestSupport.h"

namespace zelto {
namespace {

using namespace jsontest;

// A fixed id keeps the expected compact text stable byte for byte, which Uuid::random would not.
const Uuid kId = *Uuid::parse("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE");

TEST(AgentCatalogEntry, BuiltinAndEnvAreRequiredSymbolIsNot) {
    const AgentCatalogEntry entry{kId, "Claude Code", "claude", "~", {}, true};
    // Keys come out in alphabetical order, and the unset symbol writes no key at all.
    EXPECT_EQ(toCompactJson(entry),
              R"({"builtin":true,"command":"claude","env":{},)"
              R"("id":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE","name":"Claude Code",)"
              R"("workingDirectory":"~"})");
    expectRoundTrip(entry);
    AgentCatalogEntry withSymbol = entry;
    withSymbol.symbol = "sparkles";
    expectRoundTrip(withSymbol);
    EXPECT_NE(entry, withSymbol);
    const std::string id = R"("id":"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE")";
    // This document lacks "builtin", so reading fails; the flag has no default.
    EXPECT_THROW(fromJson<AgentCatalogEntry>(
                     "{" + id + R"(,"name":"a","command":"b","workingDirectory":"c","env":{}})"),
                 DecodeError);
    // This document lacks "env", so reading fails; an empty map must still be written as {}.
    EXPECT_THROW(
        fromJson<AgentCatalogEntry>(
            "{" + id + R"(,"name":"a","command":"b","workingDirectory":"c","builtin":false})"),
        DecodeError);
}

TEST(AgentCatalogEntry, OneBadEntryFailsTheWholeStoredList) {
    const std::vector<AgentCatalogEntry> list = {
        {kId, "a", "b", "c", {{"K", "V"}}, false, std::string("terminal")},
        {Uuid::random(), "d", "e", "f", {}, true}};
    const std::string stored = toStoreJson(list);
    EXPECT_EQ(fromJson<std::vector<AgentCatalogEntry>>(stored), list);
    std::string broken = stored;
    // rfind lands on the last "builtin" key, which belongs to the second entry, so the rename
    // leaves entry [1] without its required field.
    broken.replace(broken.rfind("\"builtin\""), std::strlen("\"builtin\""), "\"builtIn\"");
    // The error path names both the index and the key, and no partial list is returned.
    EXPECT_EQ(decodeError([&] { fromJson<std::vector<AgentCatalogEntry>>(broken); }).pathString(),
              "[1].builtin");
}

TEST(TerminalKind, CaseNamesExactly) {
    EXPECT_EQ(fromJson<TerminalKind>(R"("iterm")"), TerminalKind::iterm);
    EXPECT_EQ(fromJson<TerminalKind>(R"("terminalApp")"), TerminalKind::terminalApp);
    // Names match case-sensitively, and the empty string is not a case.
    for (const char* bad : {R"("iTerm")", R"("TerminalApp")", R"("Unknown")", R"("")"})
        EXPECT_THROW(fromJson<TerminalKind>(bad), DecodeError) << bad;
}

TEST(ExternalAgent, RoundTripsAndNamesItsProject) {
    ExternalAgent a{kId,
                    321,
                    "claude --resume",
                    "claude",
                    std::string("/dev/ttys003"),
                    TerminalKind::terminalApp,
                    true,
                    std::string("/Users/a/src/app")};
    expectRoundTrip(a);
    struct Case {
        std::optional<std::string> cwd;
        std::optional<std::string> project;
    };
    // The project is the last path component once trailing slashes are dropped. A path of only
    // slashes, an empty string or no cwd gives none, and a bare relative name is its own project.
    for (const auto& c : std::vector<Case>{{"/Users/a/src/app", "app"},
                                           {"/Users/a/src/app/", "app"},
                                           {"/Users/a/src/app///", "app"},
                                           {"/", std::nullopt},
                                           {"//", std::nullopt},
                                           {"", std::nullopt},
                                           {std::nullopt, std::nullopt},
                                           {"app", "app"}}) {
        a.cwd = c.cwd;
        EXPECT_EQ(a.projectName(), c.project) << c.cwd.value_or("(none)");
    }
    a.tty.reset();
    a.cwd.reset();
    // An unset optional is left out of the output rather than written as null.
    EXPECT_FALSE(hasKey(toCompactJson(a), "tty"));
    expectRoundTrip(a);
}

TEST(CustomService, FullURLString) {
    CustomService s{kId, "Dev server"};
    // With neither a port nor a URL string there is nothing to open, so the result is empty.
    EXPECT_EQ(s.fullURLString(), "");
    s.port = 3000;
    EXPECT_EQ(s.fullURLString(), "http://localhost:3000/");
    // Whitespace-only text, including a no-break space, counts as blank, so the port URL is used.
    s.urlString = " \t\u00A0 ";
    EXPECT_EQ(s.fullURLString(), "http://localhost:3000/");
    // Spaces and tabs around a non-blank string are trimmed, and the string wins over the port.
    s.urlString = "  https://example.com/app \t";
    EXPECT_EQ(s.fullURLString(), "https://example.com/app");
    s.urlString = "\nhttps://example.com/\n";
    EXPECT_EQ(s.fullURLString(), "\nhttps://example.com/\n"); // line breaks stay
    expectRoundTrip(s);
    // An unset port writes no key.
    EXPECT_FALSE(hasKey(toCompactJson(CustomService{kId, "x"}), "port"));
}

struct NormalizeCase {
    std::string input;
    std::string output;
};

class NormalizeURLInput : public ::testing::TestWithParam<NormalizeCase> {};

// The input is echoed in brackets so that leading or trailing whitespace shows when a case fails.
TEST_P(NormalizeURLInput, Table) {
    EXPECT_EQ(CustomService::normalizeURLInput(GetParam().input), GetParam().output)
        << "[" << GetParam().input << "]";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeURLInput,
    ::testing::Values(NormalizeCase{" 8080 ", "http://localhost:8080/"},
                      NormalizeCase{"+8080", "http://localhost:8080/"},
                      NormalizeCase{"0", "http://localhost:0/"},
                      NormalizeCase{"-0", "http://localhost:0/"},
                      NormalizeCase{"0080", "http://localhost:80/"},
                      NormalizeCase{"65535", "http://localhost:65535/"},
                      NormalizeCase{"70000", "http://70000"}, NormalizeCase{"-5", "http://-5"},
                      NormalizeCase{"+", "http://+"}, NormalizeCase{"++1", "http://++1"},
                      NormalizeCase{"  https://x.test/a b  ", "https://x.test/a b"},
                      NormalizeCase{"myhost:3000", "http://myhost:3000"},
                      NormalizeCase{"\t \u3000", ""}, NormalizeCase{"", ""}));

} // namespace
} // namespace zelto
