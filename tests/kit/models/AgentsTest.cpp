/*
 * Tests the agent models: short labels taken from spawn commands, tool inference and lenient tool
 * decoding, the JSON form of descriptors, spawn configs and services, and the one-key object form
 * of commands and events. Expected compact strings pin down key order and which optional keys are
 * left out. expectRoundTrip covers the remaining fields through both writers. Decode failures go
 * through decodeError so that the error's path, kind or description can be compared.
 */
#include "kit/models/Agents.h"

#include "tests/kit/json/JsonTestSupport.h"

namespace zelto {
namespace {

using namespace jsontest;

// A fixed id lets the expected JSON spell the id out literally.
const Uuid kAgent = *Uuid::parse("11111111-2222-3333-4444-555555555555");

// ---- short labels ------------------------------------------------------------------------

struct LabelCase {
    std::string command;
    std::string label;
};

class ShortLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(ShortLabel, Table) {
    // The command is printed in brackets so that whitespace-only cases stay readable when one
    // fails.
    EXPECT_EQ(AgentSpawnConfig::shortLabel(GetParam().command), GetParam().label)
        << "command: [" << GetParam().command << "]";
}

// A whole-command label keeps at most 32 characters, and this loop sits exactly at that limit. The
// 34-character while loop below is cut to 31 characters plus an ellipsis, 32 in all.
const std::string kLoop32 = "for i in 1 2 3; do echo $i; done"; // 32 characters
const std::string kLoop34 = "while true; do date; sleep 1; don";
// 45 letters, more than the 40-character cap on a program-name label; that cap cuts without an
// ellipsis.
const std::string kName45 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRS";

// Blank input, including em spaces, line separators and NEL, gives "Shell". Leading NAME=value
// words and a leading env are skipped, and the next word's last path component becomes the label.
// "-x=1" is not an assignment, and "./tools/" gives "tools". Commands starting with exactly
// "sudo", if, for, while or "(", and env followed only by assignments, keep the whole trimmed
// text. Words split on spaces only, so a tab stays inside the label.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShortLabel,
    ::testing::Values(
        LabelCase{"", "Shell"}, LabelCase{"   \n\t \r\n", "Shell"},
        LabelCase{"\u2003\u2028\u0085", "Shell"},
        LabelCase{"/usr/local/bin/claude --resume abc", "claude"},
        LabelCase{"env FOO=1 BAR=2 codex --full-auto", "codex"}, LabelCase{"FOO=1 codex", "codex"},
        LabelCase{"-x=1 codex", "-x=1"}, LabelCase{"--opt=/a/b codex", "b"},
        LabelCase{"env -i codex", "-i"}, LabelCase{"sudo make install", "sudo make install"},
        LabelCase{"if true; then ls; fi", "if true; then ls; fi"}, LabelCase{kLoop32, kLoop32},
        LabelCase{"while true; do date; sleep 1; done", "while true; do date; sleep 1; d\u2026"},
        LabelCase{"env", "env"}, LabelCase{"env A=1 B=2", "env A=1 B=2"},
        LabelCase{"/opt/" + kName45 + " --flag", kName45.substr(0, 40)},
        LabelCase{"./tools/ --x", "tools"}, LabelCase{"/", "/"}, LabelCase{"/// a", "/"},
        LabelCase{"aider\t--model x", "aider\t--model"}, LabelCase{"  npx   opencode  ", "npx"},
        LabelCase{"\n claude \n", "claude"}, LabelCase{"( cd x && make )", "( cd x && make )"},
        LabelCase{"sudo", "sudo"}, LabelCase{"Sudo ls", "Sudo"}));

// "sudo " counts as 5 characters, so the 31 before the ellipsis are those 5 plus 26 emoji. Each
// emoji is five code points joined by zero-width joiners, so counting code points or bytes would
// cut inside one.
TEST(ShortLabel, CountsUserPerceivedCharacters) {
    // 33 family emoji (each one grapheme of several code points) after "sudo ": cut to 31
    // characters and the ellipsis, never inside an emoji.
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
    std::string command = "sudo ";
    for (int i = 0; i < 28; ++i)
        command += family;
    std::string expected = "sudo ";
    for (int i = 0; i < 26; ++i)
        expected += family;
    EXPECT_EQ(AgentSpawnConfig::shortLabel(command), expected + "\u2026");
    // A program name of 41 accented letters written as base + combining mark: 40 kept whole.
    std::string name;
    for (int i = 0; i < 41; ++i)
        name += "e\u0301";
    std::string cut;
    for (int i = 0; i < 40; ++i)
        cut += "e\u0301";
    EXPECT_EQ(AgentSpawnConfig::shortLabel("/bin/" + name), cut);
}

// ---- tools -------------------------------------------------------------------------------

TEST(AgentTool, LabelsAndAllCases) {
    EXPECT_EQ(label(AgentTool::claude), "Claude Code");
    EXPECT_EQ(label(AgentTool::codex), "Codex");
    EXPECT_EQ(label(AgentTool::opencode), "OpenCode");
    EXPECT_EQ(label(AgentTool::other), "Agent");
    // allCases gives the cases in declaration order, with other last.
    const auto all = allCases<AgentTool>();
    EXPECT_EQ(std::vector<AgentTool>(all.begin(), all.end()),
              (std::vector<AgentTool>{AgentTool::claude, AgentTool::codex, AgentTool::opencode,
                                      AgentTool::other}));
}

TEST(AgentTool, Infer) {
    // Matching ignores case and looks for the names anywhere in the text. When several names
    // appear, the result is as these cases show: opencode before a later --claude, and claude
    // before a later codex.
    EXPECT_EQ(inferAgentTool("npx opencode --claude"), AgentTool::opencode);
    EXPECT_EQ(inferAgentTool("CLAUDE"), AgentTool::claude);
    EXPECT_EQ(inferAgentTool("/usr/bin/Codex exec"), AgentTool::codex);
    EXPECT_EQ(inferAgentTool("claude codex"), AgentTool::claude);
    // Text that names no known tool gives no tool at all; even the word "other" is not inferred as
    // AgentTool::other.
    EXPECT_EQ(inferAgentTool("aider"), std::nullopt);
    EXPECT_EQ(inferAgentTool(""), std::nullopt);
    EXPECT_EQ(inferAgentTool("other"), std::nullopt);
    // Non-ASCII text goes through the full Unicode mapping: the dotted capital I becomes two
    // code points, and the names around it are still found.
    EXPECT_EQ(inferAgentTool("\u0130STANBUL CLAUDE"), AgentTool::claude);
    EXPECT_EQ(inferAgentTool("\u00C9 OPENCODE"), AgentTool::opencode);
}

TEST(AgentTool, ReadingIsLenientForStringsOnly) {
    // Any unknown string, including a capitalised known name or the empty string, reads as other
    // instead of failing.
    EXPECT_EQ(fromJson<AgentTool>(R"("codex")"), AgentTool::codex);
    EXPECT_EQ(fromJson<AgentTool>(R"("other")"), AgentTool::other);
    for (const char* text : {R"("Claude")", R"("")", R"("gemini")"})
        EXPECT_EQ(fromJson<AgentTool>(text), AgentTool::other) << text;
    // The leniency covers strings only: a number is a type mismatch.
    EXPECT_EQ(decodeError([] { fromJson<AgentTool>("3"); }).kind(),
              DecodeError::Kind::typeMismatch);
    EXPECT_EQ(toCompactJson(AgentTool::opencode), R"("opencode")");
    // fromRawValue is strict and gives no value for an unknown raw name, unlike the JSON reader.
    EXPECT_EQ(fromRawValue<AgentTool>("Claude"), std::nullopt);
}

// ---- descriptors -------------------------------------------------------------------------

AgentDescriptor minimalDescriptor() {
    return AgentDescriptor{kAgent, AgentKind::pty, "claude", "~/src/app", AgentStatus::running};
}

TEST(AgentDescriptor, OnlyRequiredFieldsGiveFiveKeys) {
    // Only the five required fields are written, sorted by key; unset optional fields add no keys.
    EXPECT_EQ(toCompactJson(minimalDescriptor()),
              R"({"detail":"~/src/app","id":"11111111-2222-3333-4444-555555555555",)"
              R"("kind":"pty","name":"claude","status":"running"})");
    expectRoundTrip(minimalDescriptor());
}

TEST(AgentDescriptor, ToolNullOrMissingReadsAsNoToolAndUnknownNamesAsOther) {
    const std::string base = toCompactJson(minimalDescriptor());
    const auto with = [&](const std::string& extra) {
        // Drops the closing brace and appends one more member, so the base document gains a single
        // key.
        return base.substr(0, base.size() - 1) + "," + extra + "}";
    };
    EXPECT_EQ(fromJson<AgentDescriptor>(base).tool, std::nullopt);
    const auto nullTool = fromJson<AgentDescriptor>(with(R"("tool":null)"));
    // An explicit null reads the same as an absent key.
    EXPECT_EQ(nullTool.tool, std::nullopt);
    // The null is not written back, so it does not survive a round trip.
    EXPECT_FALSE(hasKey(toCompactJson(nullTool), "tool"));
    EXPECT_EQ(fromJson<AgentDescriptor>(with(R"("tool":"Cursor")")).tool, AgentTool::other);
    // Only a string tool gets the lenient reading; a number still fails.
    EXPECT_THROW(fromJson<AgentDescriptor>(with(R"("tool":1)")), DecodeError);
}

TEST(AgentDescriptor, UnknownKindOrStatusFails) {
    const std::string base = toCompactJson(minimalDescriptor());
    for (const auto& [from, to] :
         {std::pair{R"("pty")", R"("shell")"}, std::pair{R"("running")", R"("Running")"}}) {
        std::string doc = base;
        // Only the first match is replaced; "pty" and "running" each occur once in the base text.
        // Kind and status have no fallback, and letter case counts.
        doc.replace(doc.find(from), std::strlen(from), to);
        EXPECT_THROW(fromJson<AgentDescriptor>(doc), DecodeError) << doc;
    }
}

TEST(AgentDescriptor, EveryFieldTakesPartInEquality) {
    AgentDescriptor full = minimalDescriptor();
    full.pid = 4242;
    full.url = Url::parse("http://127.0.0.1:8080/");
    full.bundleID = "com.example.agent";
    full.lastActivity = Date{1700000000.125};
    full.preview = "Refactoring the parser";
    full.tool = AgentTool::claude;
    full.projectPath = "/Users/a/src/app";
    // With every optional field set, each one must survive both writers.
    expectRoundTrip(full);
    AgentDescriptor changed = full;
    changed.preview = "Running tests";
    EXPECT_NE(changed, full);
    changed = full;
    // A difference of a thousandth of a second is enough to break equality.
    changed.lastActivity = Date{1700000000.126};
    EXPECT_NE(changed, full);
    changed = full;
    changed.tool = AgentTool::other;
    EXPECT_NE(changed, full);
    changed = full;
    changed.lastActivity = Date{std::nan("")};
    // A NaN date has no JSON form, so encoding throws instead of writing a value.
    EXPECT_THROW(toCompactJson(changed), EncodeError);
}

TEST(AgentSpawnConfig, EnvironmentOrderDoesNotMatterButNamesDo) {
    AgentSpawnConfig a{"Codex", "codex", "/tmp", {}};
    a.env["B"] = "2";
    a.env["A"] = "1";
    AgentSpawnConfig b{"Codex", "codex", "/tmp", {}};
    b.env["A"] = "1";
    b.env["B"] = "2";
    // env is keyed by name, so insertion order changes neither equality nor the output, which
    // lists A before B.
    EXPECT_EQ(a, b);
    b.displayName = "";
    // An empty display name is a value of its own and differs from "Codex".
    EXPECT_NE(a, b);
    EXPECT_EQ(toCompactJson(a), R"({"command":"codex","displayName":"Codex",)"
                                R"("env":{"A":"1","B":"2"},"workingDirectory":"/tmp"})");
    expectRoundTrip(a);
    // The document lacks "env", which is required even when it is empty.
    EXPECT_THROW(
        fromJson<AgentSpawnConfig>(R"({"displayName":"","command":"x","workingDirectory":"/"})"),
        DecodeError);
}

TEST(ServiceDescriptor, IdentityIsProcessAndPort) {
    const ServiceDescriptor a{80, "nginx", 100, std::string("Welcome"), true};
    ServiceDescriptor b = a;
    b.title.reset();
    // The id joins process name and port with a colon. The title is not part of it, but it still
    // counts for equality.
    EXPECT_EQ(a.id(), "nginx:80");
    EXPECT_EQ(a.id(), b.id());
    EXPECT_NE(a, b);
    EXPECT_FALSE(hasKey(toCompactJson(b), "title"));
    expectRoundTrip(a);
    expectRoundTrip(b);
    // A port above 65535 is rejected.
    EXPECT_THROW(fromJson<ServiceDescriptor>(
                     R"({"port":65536,"processName":"x","pid":1,"loopbackOnly":true})"),
                 DecodeError);
    // 2147483648 is one past the largest 32-bit signed value, so it does not fit in pid.
    EXPECT_THROW(fromJson<ServiceDescriptor>(
                     R"({"port":80,"processName":"x","pid":2147483648,"loopbackOnly":true})"),
                 DecodeError);
}

// ---- commands and events -----------------------------------------------------------------

using Cmd = AgentCommand;
using Event = AgentEvent;

TEST(AgentCommand, WritesItsCases) {
    // Each command is an object whose only key is its case name, with the case's fields as a
    // nested object.
    EXPECT_EQ(toCompactJson(Cmd{Cmd::Kill{kAgent}}),
              R"({"kill":{"id":"11111111-2222-3333-4444-555555555555"}})");
    // Spawn's unlabelled payload sits under "_0".
    EXPECT_EQ(toCompactJson(Cmd{Cmd::Spawn{AgentSpawnConfig{"", "claude", "/tmp", {}}}}),
              R"({"spawn":{"_0":{"command":"claude","displayName":"","env":{},)"
              R"("workingDirectory":"/tmp"}}})");
    // Empty bytes are written as an empty string.
    EXPECT_EQ(toCompactJson(Cmd{Cmd::Write{kAgent, {}}}),
              R"({"write":{"data":"","id":"11111111-2222-3333-4444-555555555555"}})");
    EXPECT_EQ(toCompactJson(Cmd{Cmd::ResizePTY{kAgent, 120, 40}}),
              R"({"resizePTY":{"cols":120,"id":"11111111-2222-3333-4444-555555555555",)"
              R"("rows":40}})");
}

TEST(AgentCommand, EveryCaseRoundTrips) {
    // ResizePTY takes -1 and the largest 64-bit signed value, showing that sizes round-trip at
    // both extremes.
    const std::vector<Cmd> all = {
        Cmd{Cmd::Spawn{AgentSpawnConfig{"A", "codex", "/", {{"K", "V"}}}}},
        Cmd{Cmd::AdoptClaudeSession{"abc-123", "/Users/a/src"}},
        Cmd{Cmd::Kill{kAgent}},
        Cmd{Cmd::Prompt{kAgent, "fix the tests\n"}},
        Cmd{Cmd::Write{kAgent, Bytes{0x1b, '[', 'A'}}},
        Cmd{Cmd::Write{kAgent, Bytes{}}},
        Cmd{Cmd::Subscribe{kAgent}},
        Cmd{Cmd::Unsubscribe{kAgent}},
        Cmd{Cmd::ResizePTY{kAgent, -1, 9223372036854775807}}};
    for (const auto& c : all)
        expectRoundTrip(c);
}

TEST(AgentCommand, ReadingFailures) {
    const std::string id = R"("id":"11111111-2222-3333-4444-555555555555")";
    // Two case keys fail with kOneKey, and so does an empty object.
    const auto e =
        decodeError([&] { fromJson<Cmd>("{\"kill\":{" + id + "},\"subscribe\":{" + id + "}}"); });
    EXPECT_EQ(e.description(), kOneKey);
    EXPECT_EQ(decodeError([] { fromJson<Cmd>("{}"); }).description(), kOneKey);
    // A missing "rows" reports a path that runs through the case key to the field.
    EXPECT_EQ(
        decodeError([&] { fromJson<Cmd>("{\"resizePTY\":{" + id + ",\"cols\":80}}"); }).path(),
        (std::vector<std::string>{"resizePTY", "rows"}));
    // A quoted number is not accepted for cols.
    EXPECT_THROW(fromJson<Cmd>("{\"resizePTY\":{" + id + R"(,"cols":"80","rows":24}})"),
                 DecodeError);
    EXPECT_THROW(fromJson<Cmd>(R"({"kill":{"id":"not-a-uuid"}})"), DecodeError);
    // "***" is not accepted as the text form of the data bytes.
    EXPECT_THROW(fromJson<Cmd>("{\"write\":{" + id + R"(,"data":"***"}})"), DecodeError);
    // The nested config lacks its required fields.
    EXPECT_THROW(fromJson<Cmd>(R"({"spawn":{"_0":{"command":"x"}}})"), DecodeError);
}

TEST(AgentCommand, Equality) {
    // Byte contents take part in equality, and two cases with the same payload still differ.
    EXPECT_NE((Cmd{Cmd::Write{kAgent, Bytes{1}}}), (Cmd{Cmd::Write{kAgent, Bytes{2}}}));
    EXPECT_EQ((Cmd{Cmd::Spawn{AgentSpawnConfig{"a", "b", "c", {}}}}),
              (Cmd{Cmd::Spawn{AgentSpawnConfig{"a", "b", "c", {}}}}));
    EXPECT_NE((Cmd{Cmd::Subscribe{kAgent}}), (Cmd{Cmd::Unsubscribe{kAgent}}));
}

TEST(AgentEvent, UpdatedCarriesTheDescriptorUnderTheUnlabelledMember) {
    const Event e{Event::Updated{minimalDescriptor()}};
    // The event's JSON embeds the descriptor's own compact form, unchanged, under "_0".
    EXPECT_EQ(toCompactJson(e), R"({"updated":{"_0":)" + toCompactJson(minimalDescriptor()) + "}}");
    expectRoundTrip(e);
    const std::string withTool = R"({"updated":{"_0":{"id":"11111111-2222-3333-4444-555555555555",)"
                                 R"("kind":"pty","name":"n","detail":"d","status":"idle",)"
                                 R"("tool":"gemini"}}})";
    const auto read = fromJson<Event>(withTool);
    ASSERT_TRUE(std::holds_alternative<Event::Updated>(read.value));
    // Unknown tool names are still read leniently when the descriptor is nested inside an event.
    EXPECT_EQ(std::get<Event::Updated>(read.value).descriptor.tool, AgentTool::other);
}

TEST(AgentEvent, OtherCases) {
    expectRoundTrip(Event{Event::Removed{kAgent}});
    const Event attention{Event::Attention{kAgent, "", ""}};
    EXPECT_EQ(
        toCompactJson(attention),
        R"({"attention":{"body":"","id":"11111111-2222-3333-4444-555555555555","title":""}})");
    expectRoundTrip(attention);
    // Title and body are required, even though they may be empty strings.
    EXPECT_THROW(fromJson<Event>(R"({"attention":{"id":"11111111-2222-3333-4444-555555555555"}})"),
                 DecodeError);
    // The reported error is about the key count, not about the empty payloads.
    EXPECT_EQ(decodeError([] { fromJson<Event>(R"({"removed":{},"updated":{}})"); }).description(),
              kOneKey);
}

} // namespace
} // namespace zelto
