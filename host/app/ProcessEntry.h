#pragma once
// The pieces of the process entry that decide something: reading the command line into the
// start-up configuration, and the line that tells how the pairing PIN is chosen. Pure functions.
#include <string>
#include <vector>

#include "host/runtime/HostCoreConfig.h"

namespace zelto {

struct EntryOptions {
    bool verbose = false;
    HostCoreConfig config;
};

// `arguments` as the process received them, the program path first; matched by exact text.
// "--verbose" anywhere turns verbose output on. The argument after the first "--pin" becomes the
// fixed PIN, unchanged, even when it looks like an option; a "--pin" in last place does nothing.
// Everything else is ignored. The configuration is a copy of HostCoreConfig::menuBar.
EntryOptions parseArguments(const std::vector<std::string>& arguments);

// "pairing PIN: random — see the menu bar", or, with a fixed PIN, a line that says so without
// showing it.
std::string pinLine(const HostCoreConfig& config);

// The line written to standard error when the runtime cannot start.
std::string startFailureLine(const std::string& errorDescription);

} // namespace zelto
