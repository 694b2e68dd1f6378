#pragma once
// The pieces of the process entry that decide something: reading the command line into the
// start-up configuration, and the line that tells how the pairing PIN is chosen. Pure functions.
#include <optional>
#include <string>
#include <vector>

#include "host/runtime/HostCoreConfig.h"

namespace zelto {

struct EntryOptions {
    bool verbose = false;
    HostCoreConfig config;
    // The fixed PIN came from the command line, where every local account can read it.
    bool pinOnCommandLine = false;
};

// The environment variable that gives a fixed PIN without showing it on the command line.
inline constexpr const char* kPinVariable = "ZELTO_PIN";

// `arguments` as the process received them, the program path first; matched by exact text.
// "--verbose" anywhere turns verbose output on. The argument after the first "--pin" becomes the
// fixed PIN, unchanged, even when it looks like an option; a "--pin" in last place does nothing.
// Without one, a non-empty `environmentPIN` (the value of ZELTO_PIN) is the fixed PIN.
// Everything else is ignored. The configuration is a copy of HostCoreConfig::menuBar.
EntryOptions parseArguments(const std::vector<std::string>& arguments,
                            const std::optional<std::string>& environmentPIN = std::nullopt);

// "pairing PIN: random — see the menu bar", or, with a fixed PIN, a line that says where it came
// from without showing it.
std::string pinLine(const EntryOptions& options);

// The warning logged once when the PIN was given with --pin; empty otherwise.
std::string pinWarningLine(const EntryOptions& options);

// The line written to standard error when the runtime cannot start.
std::string startFailureLine(const std::string& errorDescription);

} // namespace zelto
