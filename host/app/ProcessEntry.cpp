#include "host/app/ProcessEntry.h"

#include <algorithm>

namespace zelto {

EntryOptions parseArguments(const std::vector<std::string>& arguments,
                            const std::optional<std::string>& environmentPIN) {
    EntryOptions options{.verbose = false, .config = HostCoreConfig::menuBar};
    options.verbose = std::find(arguments.begin(), arguments.end(), "--verbose") != arguments.end();
    const auto pin = std::find(arguments.begin(), arguments.end(), "--pin");
    if (pin != arguments.end() && std::next(pin) != arguments.end()) {
        options.config.fixedPIN = *std::next(pin);
        options.pinOnCommandLine = true;
    } else if (environmentPIN && !environmentPIN->empty()) {
        options.config.fixedPIN = *environmentPIN;
    }
    return options;
}

std::string pinLine(const EntryOptions& options) {
    if (options.config.fixedPIN && options.pinOnCommandLine)
        return "pairing PIN: fixed, given with --pin (not shown)";
    if (options.config.fixedPIN)
        return std::string("pairing PIN: fixed, given in ") + kPinVariable + " (not shown)";
    return "pairing PIN: random \xE2\x80\x94 see the menu bar";
}

std::string pinWarningLine(const EntryOptions& options) {
    if (!options.pinOnCommandLine)
        return {};
    return std::string("--pin puts the PIN on the command line, which every local user can "
                       "read (and use to pair a device of their own); give it in ") +
           kPinVariable + " instead";
}

std::string startFailureLine(const std::string& errorDescription) {
    return "zelto-host: failed to start server: " + errorDescription + "\n";
}

} // namespace zelto
