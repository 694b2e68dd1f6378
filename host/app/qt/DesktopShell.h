#pragma once
// The application shell of a host with a desktop: the Qt event loop on the main thread with the
// tray application, until "Quit", SIGINT or SIGTERM; then the runtime is stopped once and the
// process waits briefly for its clients to receive their `bye`.
//
// Threads: `run` and `ready` on the main thread, where the Qt event loop runs; work from other
// threads reaches the widgets only through the main executor.
#include <functional>
#include <string>

#include "host/app/ClientActivations.h"
#include "host/runtime/HostRuntime.h"

namespace zelto {

class DesktopShell {
public:
    // On the main thread, with SIGINT and SIGTERM blocked (HeadlessShell::blockTerminationSignals)
    // and the runtime started. `ready` is called once on the main thread when the tray (or the
    // panel window) is up, with what brings the panel (or the open setup window) to the front,
    // given the activation token a second start handed on (empty: none); that must be called on
    // the main thread, never after run returns. A panel opened at start that the compositor made
    // the active window hands the focus back to what `activations` recorded last (if anything).
    // Returns the event loop's exit code.
    using Show = std::function<void(const std::string& token)>;
    static int run(int argc, char** argv, const std::shared_ptr<HostRuntime>& runtime,
                   const std::function<void(Show show)>& ready,
                   std::shared_ptr<ClientActivations> activations = nullptr);
};

} // namespace zelto
