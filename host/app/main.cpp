// zelto-host: reads --verbose and --pin, starts the host runtime, and runs until SIGINT or
// SIGTERM. Exits 1 when the runtime cannot start, 0 after an orderly stop.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "host/app/HeadlessShell.h"
#include "host/app/LinuxPlatform.h"
#include "host/app/ProcessEntry.h"
#include "host/app/qt/DesktopShell.h"
#include "host/app/qt/QtMainExecutor.h"
#include "host/base/AllocatorTuning.h"
#include "host/base/DescriptorBudget.h"
#include "host/base/HeadlessMainExecutor.h"
#include "host/base/Log.h"
#include "host/platform/linux/JournalLogSink.h"
#include "host/platform/linux/X11Probe.h"
#include "host/runtime/HostRuntime.h"

namespace {

void writeStandardError(const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

} // namespace

int main(int argc, char** argv) {
    using namespace zelto;
    tuneAllocatorForStreaming();
    const std::vector<std::string> arguments(argv, argv + argc);
    std::optional<std::string> environmentPIN;
    if (const char* value = std::getenv(kPinVariable)) {
        environmentPIN = value;
        // Children (agents, launched applications) must not inherit it.
        ::unsetenv(kPinVariable);
    }
    const EntryOptions options = parseArguments(arguments, environmentPIN);
    Log::verbose = options.verbose;
    HeadlessShell::blockTerminationSignals();
    Log::setSink(std::make_shared<JournalLogSink>());
    // Every connection costs a descriptor: the host may use all the hard limit allows.
    if (const auto limit = raiseDescriptorLimit())
        Log::server.info("descriptor limit: %zu", *limit);

    const HostCoreConfig& config = options.config;
    Log::auth.event(pinLine(options));
    if (const auto warning = pinWarningLine(options); !warning.empty())
        Log::auth.event(warning);

    // With a desktop the tray application runs the main thread; without one, the headless loop.
    // Services are handed it before it runs: what they post waits for it.
    const bool desktop = x11DisplayOpens();
    auto headless = desktop ? nullptr : std::make_shared<HeadlessMainExecutor>();
    std::shared_ptr<MainExecutor> mainThread = headless;
    if (desktop)
        mainThread = std::make_shared<QtMainExecutor>();

    std::shared_ptr<HostRuntime> runtime;
    try {
        runtime = std::make_shared<HostRuntime>(config, linuxPlatform(),
                                                linuxFactories(config, mainThread));
        runtime->start();
    } catch (const std::system_error& e) {
        writeStandardError(startFailureLine(e.code().message()));
        return 1;
    } catch (const std::exception& e) {
        writeStandardError(startFailureLine(e.what()));
        return 1;
    }

    if (desktop)
        return DesktopShell::run(argc, argv, runtime) == 0 ? 0 : 1;
    HeadlessShell::run(*runtime, *headless);
    return 0;
}
