#pragma once
// The bridge to agents running in terminal tabs outside the host. Built with `enabled` false it
// refuses all bridge work. The registry is its only user; it reports the one failure a user must
// act on through `onError` (broadcast by the registry as an `error`).
#include <functional>

#include "kit/models/WireError.h"

namespace zelto {

class TerminalBridge {
public:
    virtual ~TerminalBridge() = default;

    // Set once by the registry; called at most once per process.
    std::function<void(const WireError&)> onError;

    virtual bool isEnabled() const = 0;
};

} // namespace zelto
