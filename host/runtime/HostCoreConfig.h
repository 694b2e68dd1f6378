#pragma once
// All the start-up configuration there is: the entry point fills it from the one preset and the
// command line, and the runtime builds and starts every service by it. Nothing checks the fields
// (any port, PIN text or folder is taken as it stands).
//
// Threads: a plain value, filled on the main thread before anything starts and only read after.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zelto {

struct HostCoreConfig {
    // TCP session port of the connection server.
    std::uint16_t port;
    // When present, the pairing PIN for the whole life of the process instead of a random one.
    std::optional<std::string> fixedPIN = std::nullopt;
    // The data folder to use instead of the default one (for the trust store and the other
    // stores alike).
    std::optional<std::filesystem::path> trustStoreDirectory = std::nullopt;
    // Advertise the session port over DNS-SD.
    bool advertiseBonjour;
    // Run the HTTP relay.
    bool enableRelay;
    // Start and stop the periodic services with the runtime.
    bool enableBackgroundServices;
    // Hold the session port only while this process runs in the console user's session.
    bool multiUserPortHandoff;
    // Handed to the terminal bridge when it is built.
    bool enableTerminalBridge;

    // The preset of the desktop application: the session port, everything on, no fixed PIN, the
    // default data folder.
    static const HostCoreConfig desktopApplication;

    friend bool operator==(const HostCoreConfig&, const HostCoreConfig&) = default;
};

} // namespace zelto
