#pragma once
// The application shell of a host with a desktop: the Qt event loop on the main thread with the
// tray application, until "Quit", SIGINT or SIGTERM; then the runtime is stopped once and the
// process waits briefly for its clients to receive their `bye`.
#include "host/runtime/HostRuntime.h"

namespace zelto {

class DesktopShell {
public:
    // On the main thread, with SIGINT and SIGTERM blocked (HeadlessShell::blockTerminationSignals)
    // and the runtime started. Returns the event loop's exit code.
    static int run(int argc, char** argv, const std::shared_ptr<HostRuntime>& runtime);
};

} // namespace zelto
