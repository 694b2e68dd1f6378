#include "host/app/HeadlessShell.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace zelto {

namespace {

sigset_t terminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

} // namespace

void HeadlessShell::blockTerminationSignals() {
    const sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A client that vanishes mid-write must cost an error code, never the process.
    signal(SIGPIPE, SIG_IGN);
}

void HeadlessShell::run(HostRuntime& runtime, HeadlessMainExecutor& loop) {
    std::thread watcher([&loop] {
        const sigset_t set = terminationSignals();
        int received = 0;
        while (sigwait(&set, &received) != 0) {
        }
        // The application terminates: the main thread leaves its loop and stops the runtime.
        loop.stop();
    });
    loop.run();
    watcher.join();
    runtime.stop();
    runtime.server->waitForClosedConnections(kCloseWait);
}

} // namespace zelto
