#include "host/app/ProcessEntry.h"

#include <algorithm>

namespace zelto {

EntryOptions parseArguments(const std::vector<std::string>& arguments) {
    EntryOptions options{.verbose = false, .config = HostCoreConfig::menuBar};
    options.verbose = std::find(arguments.begin(), arguments.end(), "--verbose") != arguments.end();
    const auto pin = std::find(arguments.begin(), arguments.end(), "--pin");
    if (pin != arguments.end() && std::next(pin) != arguments.end())
        options.config.fixedPIN = *std::next(pin);
    return options;
}

std::string pinLine(const HostCoreConfig& config) {
    if (config.fixedPIN)
        return "pairing PIN: fixed, given with --pin (not shown)";
    return "pairing PIN: random \xE2\x80\x94 see the menu bar";
}

std::string startFailureLine(const std::string& errorDescription) {
    return "zelto-host: failed to start server: " + errorDescription + "\n";
}

} // namespace zelto
