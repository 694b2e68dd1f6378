#pragma once
// What the host tells clients about the machine it runs on: the name people gave it, the hardware
// model and the operating system's version text.
//
// Threads: every call synchronous, from any thread; nothing is kept between calls.
#include <string>

#include "host/base/HostDevice.h" // kFallbackHostName

namespace zelto {

class HostIdentity {
public:
    virtual ~HostIdentity() = default;

    // The computer's name for people; empty when the system has none (callers then use
    // kFallbackHostName). Valid UTF-8. Any thread.
    virtual std::string computerName() const = 0;
    // The hardware model identifier; never empty (kFallbackHostName when unknown). Valid UTF-8.
    virtual std::string hardwareModel() const = 0;
    // The operating system's version text as the system reports it; never empty. Valid UTF-8.
    virtual std::string osVersion() const = 0;
};

} // namespace zelto
