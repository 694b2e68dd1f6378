#pragma once
// How the host decides that a terminal agent waits for its user: the per-tool adapter a session
// carries for its life, the prompt patterns that count for each adapter, and the two text rules
// applied to terminal output before it is matched or shown (control sequences removed, the last
// non-empty line).
//
// Threads: pure functions, any thread, except the compiled-pattern cache behind `regex`, which
// any thread may use at once: each adapter's expression is compiled once per process under a lock
// and then shared.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uversion.h>

#include "kit/models/Agents.h"

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace zelto {

enum class AgentAdapter { claudeCode, codex, aider, generic };

std::string_view rawValue(AgentAdapter adapter);
// Exactly the four raw values, case-sensitive.
std::optional<AgentAdapter> agentAdapterFromRawValue(std::string_view raw);
// The adapter for a command line: `claudeCode` for that kind whatever the command, else by the
// first of "claude", "codex", "aider" found in the lower-cased command, else `generic`.
AgentAdapter inferAgentAdapter(std::string_view command, AgentKind kind);

namespace AgentAttention {

// The prompt patterns every adapter counts, in order.
const std::vector<std::string>& genericPatterns();
// The adapter's own further patterns, in order (none for `generic`).
const std::vector<std::string>& extraPatterns(AgentAdapter adapter);

// The adapter's compiled, case-insensitive alternation of the generic patterns followed by its
// own; nullptr when it does not compile. The same object for every call with one adapter.
std::shared_ptr<const icu::RegexPattern> regex(AgentAdapter adapter);
// Whether the adapter's expression finds a match anywhere in the UTF-8 text (false without one).
bool matches(AgentAdapter adapter, std::string_view text);

// The text without terminal control sequences (CSI, OSC) and C0 controls other than TAB and LF.
std::string stripControls(std::string_view text);
// The last line that holds something besides horizontal white space, trimmed.
std::optional<std::string> lastNonEmptyLine(std::string_view text);

} // namespace AgentAttention

} // namespace zelto
