/*
 * Runs a host without a display until a termination signal arrives. SIGINT and SIGTERM are
 * blocked, so a dedicated watcher thread collects them with sigwait and stops the loop. The main
 * thread then unhooks the PIN printer, stops the runtime and waits for connections to close.
 */
#include "host/app/HeadlessShell.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "host/base/WriteAll.h"

namespace zelto {

namespace {

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void writeStandardError(const std::string& text) {
    (void)writeAll(STDERR_FILENO, text);
}

} // namespace

std::string HeadlessShell::pinAnnouncement(const std::string& pin) {
    return "Pairing PIN: " + pin + "\n";
}

void HeadlessShell::blockTerminationSignals() {
    const sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A client that vanishes mid-write must cost an error code, never the process.
    signal(SIGPIPE, SIG_IGN);
}

void HeadlessShell::run(HostRuntime& runtime, HeadlessMainExecutor& loop, bool printPIN) {
    if (printPIN) {
        runtime.services->pairing->setOnPINChanged(
            [](const std::string& pin) { writeStandardError(pinAnnouncement(pin)); });
        writeStandardError(pinAnnouncement(runtime.services->pairing->pin()));
    }
    std::thread watcher([&loop] {
        const sigset_t set = terminationSignals();
        int received = 0;
        // sigwait returns nonzero only when it fails, so the call is repeated until a signal from
        // the set has actually been taken.
        while (sigwait(&set, &received) != 0) {
        }
        // The application terminates: the main thread leaves its loop and stops the runtime.
        loop.stop();
    });
    loop.run();
    watcher.join();
    // The callback is cleared before the runtime stops, so a PIN change during shutdown writes
    // nothing more to standard error.
    if (printPIN)
        runtime.services->pairing->setOnPINChanged(nullptr);
    runtime.stop();
    runtime.server->waitForClosedConnections(kCloseWait);
}

} // namespace zelto
