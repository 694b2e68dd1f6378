/*
 * Maps each adapter to its raw name and back, and guesses one from a command line. For each
 * adapter it joins the generic prompt patterns and that adapter's own into one case-insensitive
 * ICU expression. `regex` compiles that expression once per adapter under a mutex and shares it,
 * and `matches` searches text with it. `stripControls` uses a separate expression compiled once.
 * `lastNonEmptyLine` splits on ASCII and Unicode line breaks.
 */
#include "host/agents/AgentAttention.h"

#include <map>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "host/base/Guarded.h"
#include "kit/base/TextHelpers.h"

namespace zelto {

std::string_view rawValue(AgentAdapter adapter) {
    switch (adapter) {
    case AgentAdapter::claudeCode:
        return "claudeCode";
    case AgentAdapter::codex:
        return "codex";
    case AgentAdapter::aider:
        return "aider";
    case AgentAdapter::generic:
        return "generic";
    }
    // Reached only by a value outside the four enumerators, which then reads as "generic".
    return "generic";
}

// Built on `rawValue`, so the two stay inverses; any other string, including one that differs only
// in case, gives nullopt.
std::optional<AgentAdapter> agentAdapterFromRawValue(std::string_view raw) {
    for (auto adapter : {AgentAdapter::claudeCode, AgentAdapter::codex, AgentAdapter::aider,
                         AgentAdapter::generic})
        if (rawValue(adapter) == raw)
            return adapter;
    return std::nullopt;
}

// The checks run in order, so a command holding several names takes the first: "codex-claude-run"
// gives claudeCode.
AgentAdapter inferAgentAdapter(std::string_view command, AgentKind kind) {
    if (kind == AgentKind::claudeCode)
        return AgentAdapter::claudeCode;
    const std::string lower = lowercased(command);
    if (lower.find("claude") != std::string::npos)
        return AgentAdapter::claudeCode;
    if (lower.find("codex") != std::string::npos)
        return AgentAdapter::codex;
    if (lower.find("aider") != std::string::npos)
        return AgentAdapter::aider;
    return AgentAdapter::generic;
}

namespace AgentAttention {

const std::vector<std::string>& genericPatterns() {
    // These are ICU regex fragments, not plain text: "\\?" is a literal question mark, so any text
    // holding "?" counts as a prompt.
    static const std::vector<std::string> patterns = {
        "\\?",
        "y/n",
        "yes/no",
        "password",
        "Do you want",
        "Allow",
        "press enter",
        "\xE2\x9D\xAF\\s*$", // U+276F, then only white space to the end
        "waiting for your input",
        "esc to interrupt",
    };
    return patterns;
}

const std::vector<std::string>& extraPatterns(AgentAdapter adapter) {
    // Function-local statics, built once; the returned references stay valid for the whole
    // process.
    static const std::vector<std::string> claude = {
        "Do you want to proceed",
        "\xE2\x9D\xAF\\s*[12]\\.", // a numbered choice behind U+276F
        "Yes, and",
    };
    static const std::vector<std::string> codex = {"\\[y/N\\]", "approve", "allow (this )?command"};
    static const std::vector<std::string> aider = {"\\(Y\\)es", "\\(N\\)o", "Add .* to the chat",
                                                   "commit\\b.*\\?"};
    static const std::vector<std::string> none;
    switch (adapter) {
    case AgentAdapter::claudeCode:
        return claude;
    case AgentAdapter::codex:
        return codex;
    case AgentAdapter::aider:
        return aider;
    case AgentAdapter::generic:
        return none;
    }
    return none;
}

namespace {

// The compiled patterns, one per adapter, made on first use by whichever thread asks first.
struct PatternCache {
    Mutex mutex;
    std::map<AgentAdapter, std::shared_ptr<const icu::RegexPattern>>
        compiled ZELTO_GUARDED_BY(mutex);
};

PatternCache& cache() {
    static PatternCache patterns;
    return patterns;
}

// Any compile failure gives nullptr, which callers read as "no expression".
std::shared_ptr<const icu::RegexPattern> compile(const std::string& pattern, uint32_t flags) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    std::shared_ptr<const icu::RegexPattern> compiled(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(pattern), flags, parseError, status));
    if (U_FAILURE(status))
        return nullptr;
    return compiled;
}

// CSI, OSC (ended by BEL or ESC "\"), and every C0 control but TAB and LF. Written with the
// control characters themselves.
const std::string& controlPattern() {
    // The NUL is added through std::string(1, '\0') because a string literal would end there. The
    // class covers 0x00–0x08 and 0x0B–0x1F, which keeps TAB (0x09) and LF (0x0A) but removes CR.
    static const std::string pattern = std::string("\x1B\\[[0-9;?]*[ -/]*[@-~]|") +
                                       "\x1B][^\x07\x1B]*(\x07|\x1B\\\\)|" + "[" +
                                       std::string(1, '\0') + "-\x08\x0B-\x1F]";
    return pattern;
}

} // namespace

std::shared_ptr<const icu::RegexPattern> regex(AgentAdapter adapter) {
    auto& patterns = cache();
    // The lock is held through the lookup, the compile and the insert, so two threads cannot both
    // compile and store one adapter.
    LockGuard lock(patterns.mutex);
    if (auto it = patterns.compiled.find(adapter); it != patterns.compiled.end())
        return it->second;
    std::string joined;
    auto append = [&](const std::vector<std::string>& patterns) {
        for (const auto& p : patterns) {
            if (!joined.empty())
                joined += '|';
            // Each fragment is wrapped in its own non-capturing group so that its internal
            // alternation or anchor, such as "(this )?" or "\\s*$", stays inside it. For example,
            // "\\?" and "y/n" become "(?:\\?)|(?:y/n)".
            joined += "(?:" + p + ")";
        }
    };
    append(genericPatterns());
    append(extraPatterns(adapter));
    auto expression = compile(joined, UREGEX_CASE_INSENSITIVE);
    // A failed compile is not cached, so later calls try it again.
    if (expression)
        patterns.compiled.emplace(adapter, expression);
    return expression;
}

bool matches(AgentAdapter adapter, std::string_view text) {
    auto expression = regex(adapter);
    if (!expression)
        return false;
    const auto input = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(expression->matcher(input, status));
    if (U_FAILURE(status))
        return false;
    // `find` looks for a match anywhere in the text, not a match of the whole text.
    const bool found = matcher->find(status);
    return U_SUCCESS(status) && found;
}

std::string stripControls(std::string_view text) {
    // The static is set up once, even with many threads. If it failed, it stays nullptr and every
    // call returns the text unchanged.
    static const auto expression = compile(controlPattern(), 0);
    if (!expression)
        return std::string(text);
    const auto input = icu::UnicodeString::fromUTF8(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(expression->matcher(input, status));
    if (U_FAILURE(status))
        return std::string(text);
    // Every match is replaced with nothing. On any ICU failure the original text is returned,
    // never a partial result.
    const auto stripped = matcher->replaceAll(icu::UnicodeString(), status);
    if (U_FAILURE(status))
        return std::string(text);
    std::string out;
    stripped.toUTF8String(out);
    return out;
}

std::optional<std::string> lastNonEmptyLine(std::string_view text) {
    std::optional<std::string> last;
    std::size_t start = 0;
    auto take = [&](std::size_t end) {
        // Each piece is trimmed, and `last` is overwritten only by a non-empty piece, so blank
        // pieces never replace an earlier line.
        auto piece = trimSpacesAndTabs(text.substr(start, end - start));
        if (!piece.empty())
            last = std::string(piece);
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t breakLength = 0;
        // The breaks are LF, VT, FF and CR, NEL (C2 85), and LS/PS (E2 80 A8/A9). CRLF counts as
        // two breaks with an empty piece between them. For example, "a\r\nb \n\n" gives the pieces
        // "a", "", "b ", "" and "", so the result is "b".
        if (c >= 0x0A && c <= 0x0D)
            breakLength = 1;
        else if (c == 0xC2 && i + 1 < text.size() &&
                 static_cast<unsigned char>(text[i + 1]) == 0x85)
            breakLength = 2;
        else if (c == 0xE2 && i + 2 < text.size() &&
                 static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                  static_cast<unsigned char>(text[i + 2]) == 0xA9))
            breakLength = 3;
        if (breakLength == 0) {
            ++i;
            continue;
        }
        take(i);
        i += breakLength;
        start = i;
    }
    // This takes the piece after the last break, which is the whole text when there is no break.
    take(text.size());
    return last;
}

} // namespace AgentAttention

} // namespace zelto
