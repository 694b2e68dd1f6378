#pragma once
// System commands (keep awake, display sleep and wake, lock screen, output volume) and the power
// inhibitions they hold. Answers nothing, logs failures.
//
// Threads: `handle` from any thread (a connection's queue), returning at once; `releaseAll` from
// any thread, waiting for its work. Everything runs on the service's own queue ("zelto.system").
#include <functional>
#include <memory>

#include "kit/models/Files.h"

namespace zelto {

class SystemControl {
public:
    // How the host makes its system commands: from nothing.
    using Factory = std::function<std::shared_ptr<SystemControl>()>;

    virtual ~SystemControl() = default;

    // Carries out one command asynchronously.
    virtual void handle(const SystemCommand& command) = 0;
    // Releases every inhibition the service holds; returns once done (the runtime calls it at
    // stop). No failure.
    virtual void releaseAll() = 0;
};

} // namespace zelto
