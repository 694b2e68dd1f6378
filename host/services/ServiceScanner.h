#pragma once
// The periodic scan of local listening web services. `onChange` is called on the scanner's queue
// with the new port-sorted list whenever it differs from the current one.
#include <functional>
#include <vector>

#include "kit/models/Agents.h"

namespace zelto {

class ServiceScanner {
public:
    virtual ~ServiceScanner() = default;

    // Set once by the runtime before start().
    std::function<void(const std::vector<ServiceDescriptor>&)> onChange;

    virtual void start() = 0;
    // Cancels the scan timer; safe from any thread.
    virtual void stop() = 0;
    // The current port-sorted list: the last published one, read without waiting for a scan.
    virtual std::vector<ServiceDescriptor> services() = 0;
};

} // namespace zelto
