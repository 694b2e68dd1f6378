// The adapter a command gets, the prompt patterns of each adapter, and the two text rules applied
// to terminal output.
#include "host/agents/AgentAttention.h"

#include <gtest/gtest.h>

#include <thread>

namespace zelto {
namespace {

// The rows show how the adapter is chosen. An agent kind of claudeCode wins over the command.
// Names match regardless of case ("CLAUDE"). claude wins over codex when both appear. A name
// inside a longer word counts ("raider" gives aider). No match, or an empty command, gives
// generic.
TEST(AgentAdapterTest, InferenceTable) {
    struct Case {
        std::string command;
        AgentKind kind;
        AgentAdapter expected;
    } cases[] = {
        {"ls -la", AgentKind::claudeCode, AgentAdapter::claudeCode},
        {"CLAUDE --resume x", AgentKind::pty, AgentAdapter::claudeCode},
        {"codex && claude", AgentKind::pty, AgentAdapter::claudeCode},
        {"codex exec", AgentKind::pty, AgentAdapter::codex},
        {"python -m raider", AgentKind::pty, AgentAdapter::aider},
        {"aider --model x", AgentKind::pty, AgentAdapter::aider},
        {"npm run dev", AgentKind::pty, AgentAdapter::generic},
        {"", AgentKind::pty, AgentAdapter::generic},
    };
    for (const auto& c : cases)
        EXPECT_EQ(inferAgentAdapter(c.command, c.kind), c.expected) << c.command;
}

// Every adapter must survive the round trip through its raw value. Spellings with other capitals
// and the empty string are refused.
TEST(AgentAdapterTest, RawValuesAreExactAndCaseSensitive) {
    for (auto a : {AgentAdapter::claudeCode, AgentAdapter::codex, AgentAdapter::aider,
                   AgentAdapter::generic})
        EXPECT_EQ(agentAdapterFromRawValue(rawValue(a)), a);
    EXPECT_EQ(rawValue(AgentAdapter::claudeCode), "claudeCode");
    EXPECT_FALSE(agentAdapterFromRawValue("ClaudeCode"));
    EXPECT_FALSE(agentAdapterFromRawValue("Generic"));
    EXPECT_FALSE(agentAdapterFromRawValue(""));
}

// The exact lists are pinned, so any edit to a pattern fails here. An adapter's expression is the
// generic list plus its extras, which gives fourteen for aider.
TEST(AgentAttentionPatterns, ExactPatternLists) {
    EXPECT_EQ(AgentAttention::genericPatterns(),
              (std::vector<std::string>{"\\?", "y/n", "yes/no", "password", "Do you want", "Allow",
                                        "press enter", "\xE2\x9D\xAF\\s*$",
                                        "waiting for your input", "esc to interrupt"}));
    EXPECT_EQ(AgentAttention::extraPatterns(AgentAdapter::claudeCode),
              (std::vector<std::string>{"Do you want to proceed", "\xE2\x9D\xAF\\s*[12]\\.",
                                        "Yes, and"}));
    EXPECT_EQ(AgentAttention::extraPatterns(AgentAdapter::codex),
              (std::vector<std::string>{"\\[y/N\\]", "approve", "allow (this )?command"}));
    EXPECT_EQ(AgentAttention::extraPatterns(AgentAdapter::aider),
              (std::vector<std::string>{"\\(Y\\)es", "\\(N\\)o", "Add .* to the chat",
                                        "commit\\b.*\\?"}));
    EXPECT_TRUE(AgentAttention::extraPatterns(AgentAdapter::generic).empty());
    // The aider expression has fourteen alternatives, the generic one ten.
    EXPECT_EQ(AgentAttention::genericPatterns().size() +
                  AgentAttention::extraPatterns(AgentAdapter::aider).size(),
              14u);
}

// The rows show that matching is unanchored and ignores case ("disallow", "PRESS ENTER",
// "Waiting"). The generic "?" applies under every adapter. An adapter's extras apply only to it. A
// pattern such as "commit\b.*\?" needs its question mark on the same line.
TEST(AgentAttentionPatterns, MatchTable) {
    using A = AgentAdapter;
    struct Case {
        std::string text;
        A adapter;
        bool expected;
    } cases[] = {
        {"all done. ok?", A::generic, true}, // any question mark, for every adapter
        {"what now?", A::aider, true},
        {"Build finished", A::generic, false},
        {"Overwrite? [y/N]", A::codex, true},
        {"please approve", A::generic, false}, // codex's own pattern only
        {"it was allowed", A::generic, true},  // Allow inside a longer word
        {"disallow", A::generic, true},
        {"PRESS ENTER to go on", A::generic, true},
        {"Enter PASSWORD:", A::generic, true},
        {"\xE2\x9D\xAF  \n", A::generic, true}, // prompt character, then only white space
        {"\xE2\x9D\xAF x", A::generic, false},
        {"\xE2\x9D\xAF 1. Yes", A::claudeCode, true},
        {"\xE2\x9D\xAF 1. Yes", A::generic, false},
        {"Do you want to proceed", A::claudeCode, true},
        {"Yes, and don't ask again", A::claudeCode, true},
        {"please approve this", A::codex, true},
        {"Allow this command", A::codex, true},
        {"(Y)es/(N)o", A::aider, true},
        {"Add main.py to the chat", A::aider, true},
        {"Add main.py\nto the chat", A::aider, false}, // "." does not cross a line
        {"commit these changes now", A::aider, false},
        {"esc to interrupt", A::generic, true},
        {"Waiting for your input", A::generic, true},
        {"", A::claudeCode, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AgentAttention::matches(c.adapter, c.text), c.expected)
            << rawValue(c.adapter) << ": " << c.text;
}

// Four threads ask for the codex expression at once. All must get the same object, so each
// adapter's expression is compiled once and shared. A different adapter gets a different one.
TEST(AgentAttentionPatterns, EachAdapterCompilesOnceAndIsShared) {
    std::shared_ptr<const icu::RegexPattern> seen[4];
    std::thread threads[4];
    for (int i = 0; i < 4; ++i)
        threads[i] =
            std::thread([&seen, i] { seen[i] = AgentAttention::regex(AgentAdapter::codex); });
    for (auto& t : threads)
        t.join();
    // Stops here on null, so the identity checks below never compare against a missing expression.
    ASSERT_NE(seen[0], nullptr);
    for (const auto& s : seen)
        EXPECT_EQ(s.get(), seen[0].get());
    EXPECT_NE(AgentAttention::regex(AgentAdapter::aider).get(), seen[0].get());
}

// The rows show that CSI sequences, including private modes, are removed, and so are OSC sequences
// ended by BEL or by ESC backslash. A CR before LF goes and TAB stays. An unknown escape loses
// only its ESC. The other C0 controls go. The control-character input is built with an explicit
// length of 7 because it holds a NUL.
TEST(AgentAttentionText, StripControlsTable) {
    struct Case {
        std::string name;
        std::string input;
        std::string expected;
    } cases[] = {
        {"coloured word", "\x1B[1;32mgreen\x1B[0m", "green"},
        {"title set by OSC with BEL", "\x1B]0;my title\x07prompt", "prompt"},
        {"OSC ended by ESC backslash", "\x1B]8;;http://x\x1B\\link", "link"},
        {"CR before LF", "line\r\nnext", "line\nnext"},
        {"TAB stays", "a\tb", "a\tb"},
        {"private mode", "\x1B[?1049hfull", "full"},
        {"other escape loses only ESC", "\x1B=keypad", "=keypad"},
        {"C0 controls", std::string("a\x00\x07\x08\x0B\x0C\x1F", 7) + "b", "ab"},
        {"plain", "nothing to do", "nothing to do"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AgentAttention::stripControls(c.input), c.expected) << c.name;
}

// CR, VT, FF, NEL and the line and paragraph separators all end a line, and trimming removes
// Unicode spaces as well as ASCII ones. Input that is empty or all blank gives nullopt.
TEST(AgentAttentionText, LastNonEmptyLineTable) {
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    } cases[] = {
        {"first\nsecond\n\n  \t \n", "second"},
        {"  padded  ", "padded"},
        {" \n\n \t", std::nullopt},
        {"", std::nullopt},
        {"a\rb", "b"},
        {"a\x0B"
         "b\x0C",
         "b"},
        {"one\xC2\x85two", "two"},                 // NEL
        {"one\xE2\x80\xA8two\xE2\x80\xA9", "two"}, // line and paragraph separators
        {"x\n\xE2\x80\x83y\xE2\x80\x83", "y"},     // em space trimmed
    };
    for (const auto& c : cases)
        EXPECT_EQ(AgentAttention::lastNonEmptyLine(c.input), c.expected) << c.input;
}

} // namespace
} // namespace zelto
