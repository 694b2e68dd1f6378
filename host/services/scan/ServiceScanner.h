#pragma once
// The periodic scan of local listening web services.
//
// Threads: every call from any thread; `start` and `stop` return at once, `services` reads the
// last list published under a lock and never waits for a scan. The `OnChange` it was made with is
// called on the scanner's queue ("zelto.services") with the new port-sorted list whenever it
// differs from the current one.
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "kit/models/Agents.h"

namespace zelto {

class ServiceScanner {
public:
    using OnChange = std::function<void(const std::vector<ServiceDescriptor>&)>;
    // How the host makes its scanner: from where its changes go.
    using Factory = std::function<std::shared_ptr<ServiceScanner>(OnChange)>;

    virtual ~ServiceScanner() = default;

    virtual void start() = 0;
    // Cancels the scan timer; safe from any thread.
    virtual void stop() = 0;
    // The current port-sorted list: the last published one, read without waiting for a scan.
    virtual std::vector<ServiceDescriptor> services() = 0;

protected:
    // Empty `onChange`: changes are not reported.
    explicit ServiceScanner(OnChange onChange = nullptr) : onChange_(std::move(onChange)) {}
    void reportChange(const std::vector<ServiceDescriptor>& list) const {
        if (onChange_)
            onChange_(list);
    }

private:
    const OnChange onChange_;
};

} // namespace zelto
