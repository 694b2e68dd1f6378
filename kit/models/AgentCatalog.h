#pragma once
// Saved agent launch presets, coding agents found running outside the host, and web services the
// user added by hand. The catalog and the custom services are also kept in store files.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kit/json/Json.h"

namespace zelto {

// One saved launch preset; identified by `id`. `env` is required (an empty object when none).
struct AgentCatalogEntry {
    Uuid id;
    std::string name;
    std::string command;
    std::string workingDirectory;
    std::map<std::string, std::string> env;
    bool builtin = false;
    // The name of a system symbol image shown for the preset.
    std::optional<std::string> symbol = std::nullopt;
};
ZELTO_RECORD(AgentCatalogEntry, id, name, command, workingDirectory, env, builtin, symbol)

// The terminal application an external agent runs in.
enum class TerminalKind { terminalApp, iterm, unknown };
ZELTO_STRING_ENUM(TerminalKind, terminalApp, iterm, unknown)

// A coding-agent process found running outside the host's control; identified by `id`.
struct ExternalAgent {
    Uuid id;
    std::int32_t pid = 0;
    std::string command;
    std::string name;
    std::optional<std::string> tty = std::nullopt;
    TerminalKind terminal = TerminalKind::unknown;
    bool adoptable = false;
    std::optional<std::string> cwd = std::nullopt;

    // The last path component of `cwd` (trailing slashes ignored); absent for no folder, the
    // empty text and the root folder.
    std::optional<std::string> projectName() const;
};
ZELTO_RECORD(ExternalAgent, id, pid, command, name, tty, terminal, adoptable, cwd)

// A web service the user added by port or by address; identified by `id`.
struct CustomService {
    Uuid id;
    std::string name;
    std::optional<std::uint16_t> port = std::nullopt;
    std::optional<std::string> urlString = std::nullopt;
    std::optional<std::string> note = std::nullopt;

    // The non-blank `urlString` trimmed of spaces and tabs, else "http://localhost:<port>/",
    // else the empty text.
    std::string fullURLString() const;
    // What a user typed, as an address: a port number (optionally signed, 0 to 65535) becomes
    // "http://localhost:<port>/", text holding "://" stays, anything else gets "http://" in
    // front; blank input gives the empty text.
    static std::string normalizeURLInput(std::string_view input);
};
ZELTO_RECORD(CustomService, id, name, port, urlString, note)

} // namespace zelto
