#pragma once
// The pieces of the process entry that decide something: reading the command line into the
// start-up configuration, the usage and version texts, and the line that tells how the pairing PIN
// is chosen.
//
// Threads: pure functions; any thread (the entry calls them on the main thread, first thing).
#include <optional>
#include <string>
#include <vector>

#include "host/runtime/HostCoreConfig.h"

namespace zelto {

struct EntryOptions {
    // What the process does: run the host, print the usage or the version and exit 0, print
    // `error` and the usage to standard error and exit 2 without starting anything, or (a fixed
    // PIN that is not six digits) print `error` alone, one line, and exit 2 the same way.
    enum class Action { run, help, version, usageError, refusedPIN };

    Action action = Action::run;
    bool verbose = false;
    HostCoreConfig config;
    // The fixed PIN came from the command line, where every local account can read it.
    bool pinOnCommandLine = false;
    // Why the command line was refused (Action::usageError).
    std::string error;
};

// The environment variable that gives a fixed PIN without showing it on the command line.
inline constexpr const char* kPinVariable = "ZELTO_PIN";
// The exit status of a refused command line.
inline constexpr int kUsageExitStatus = 2;

// `arguments` as the process received them, the program path first; matched by exact text.
// "--verbose" anywhere turns verbose output on. The argument after the first "--pin" becomes the
// fixed PIN, unchanged, even when it looks like an option; a "--pin" in last place is refused.
// Without one, a non-empty `environmentPIN` (the value of ZELTO_PIN) is the fixed PIN. A fixed PIN
// that is not exactly six ASCII digits is refused (Action::refusedPIN), naming where it came from
// ("--pin", "the second --pin", ..., or ZELTO_PIN) but never the PIN itself; so is a later --pin
// that is not, although only the first counts.
// "--help" or "-h" asks for the usage, "--version" for the version (the first of them wins over
// anything that follows); any other argument is refused. The configuration is a copy of
// HostCoreConfig::desktopApplication.
EntryOptions parseArguments(const std::vector<std::string>& arguments,
                            const std::optional<std::string>& environmentPIN = std::nullopt);

// The usage text: the options, the environment variables the host reads, and where its log goes.
std::string usageText();
// "zelto-host 0.1\n".
std::string versionText();
// What a refused command line prints: "zelto-host: <error>\n" followed by the usage.
std::string usageErrorText(const std::string& error);
// What a refused fixed PIN prints: "zelto-host: <error>\n", one line.
std::string refusedPINText(const std::string& error);

// "pairing PIN: random — printed on the terminal" (or "… — shown in the panel"), or, with a fixed
// PIN, a line that says where it came from and whether the panel shows it. Never contains the PIN
// itself.
std::string pinLine(const EntryOptions& options, bool hasPanel, bool terminalShowsPIN);

// The warning logged once when the PIN was given with --pin; empty otherwise.
std::string pinWarningLine(const EntryOptions& options);

// The warning logged (and so written to standard error) at start when the fixed PIN is one guessers
// try first (see GuessablePIN.h); empty otherwise.
std::string guessablePINLine(const EntryOptions& options);

// The line written to standard error when the runtime cannot start.
std::string startFailureLine(const std::string& errorDescription);

} // namespace zelto
