#pragma once
// The application shell of a host without a display: the main thread runs the headless loop
// until SIGINT or SIGTERM, then the runtime is stopped the way the desktop application stops it at
// termination, and the process waits briefly for its clients to receive their `bye`.
//
// Threads: `run` on the main thread, where the loop runs; its signal watcher (a thread of its
// own, unnamed) only stops the loop. A new PIN is written on the thread that changed it (a
// connection's queue after a failed pairing; see PairingState).
#include <chrono>
#include <string>

#include "host/base/HeadlessMainExecutor.h"
#include "host/runtime/HostRuntime.h"

namespace zelto {

class HeadlessShell {
public:
    // How long the process waits at stop for its connections to hand their last frames to TCP.
    static constexpr std::chrono::seconds kCloseWait{1};

    // Blocks SIGINT and SIGTERM for the calling thread and every thread it starts afterwards, so
    // only the shell's signal watcher receives them. Call first thing in main, before any thread
    // exists.
    static void blockTerminationSignals();

    // On the main thread: runs `loop` until SIGINT or SIGTERM arrives, then stops the runtime and
    // waits up to kCloseWait for its connections to finish. With `printPIN`, the pairing PIN is
    // written to standard error now and again whenever it changes ("Pairing PIN: 123456"), and
    // only there: a person at the terminal reads it, the journal never sees it.
    static void run(HostRuntime& runtime, HeadlessMainExecutor& loop, bool printPIN);

    // "Pairing PIN: <pin>\n".
    static std::string pinAnnouncement(const std::string& pin);
};

} // namespace zelto
