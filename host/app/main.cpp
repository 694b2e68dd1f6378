// zelto-host: reads the command line (--help, --version, --verbose, --pin), starts the host
// runtime, and runs until "Quit", SIGINT or SIGTERM. Exits 2 on a refused command line before
// anything starts, 1 when the runtime cannot start, 0 after an orderly stop.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "host/app/DesktopChoice.h"
#include "host/app/HeadlessShell.h"
#include "host/app/LinuxPlatform.h"
#include "host/app/MenuTexts.h"
#include "host/app/PortHolder.h"
#include "host/app/ProcessEntry.h"
#include "host/app/SessionBus.h"
#include "host/app/SingleInstance.h"
#include "host/app/qt/DesktopShell.h"
#include "host/app/qt/QtMainExecutor.h"
#include "host/base/AllocatorTuning.h"
#include "host/base/DescriptorBudget.h"
#include "host/base/HeadlessMainExecutor.h"
#include "host/base/Log.h"
#include "host/base/ProcessRunner.h"
#include "host/base/WriteAll.h"
#include "host/platform/linux/JournalLogSink.h"
#include "host/runtime/HostRuntime.h"

namespace {

using namespace zelto;

// How long a second start waits for the running host to answer.
constexpr std::chrono::seconds kInstanceAnswerWait{2};

void writeStandardError(const std::string& text) {
    (void)writeAll(STDERR_FILENO, text);
}

// The options as the command line and ZELTO_PIN give them; the variable leaves the environment.
EntryOptions readOptions(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    std::optional<std::string> environmentPIN;
    if (const char* value = std::getenv(kPinVariable)) {
        environmentPIN = value;
        // Children (agents, launched applications) must not inherit it.
        ::unsetenv(kPinVariable);
    }
    return parseArguments(arguments, environmentPIN);
}

// The exit status of a command line answered without running (help, version, a refusal); none
// when the host is to run.
std::optional<int> answeredWithoutRunning(const EntryOptions& options) {
    switch (options.action) {
    case EntryOptions::Action::help:
        std::fputs(usageText().c_str(), stdout);
        return 0;
    case EntryOptions::Action::version:
        std::fputs(versionText().c_str(), stdout);
        return 0;
    case EntryOptions::Action::usageError:
        writeStandardError(usageErrorText(options.error));
        return kUsageExitStatus;
    case EntryOptions::Action::refusedPIN:
        writeStandardError(refusedPINText(options.error));
        return kUsageExitStatus;
    case EntryOptions::Action::run:
        break;
    }
    return std::nullopt;
}

// One host per user session: whether a host already running here answered (and shows its panel).
bool runningHostAnswered(const std::optional<std::filesystem::path>& instancePath) {
    if (!instancePath)
        return false;
    auto answer =
        SingleInstance::ask(*instancePath, kInstanceAnswerWait, SingleInstance::launcherToken());
    if (!answer)
        return false;
    Log::app.event(SingleInstance::secondStartLine(*answer));
    return true;
}

// Without a session bus the toolkit's D-Bus library would start one of its own through the X
// display (dbus-launch and a dbus-daemon, which outlive the host): the host runs without one.
// That library reads the address once, for every bus, whenever it first connects to any (the
// system bus for DNS-SD may come first), so it is set before any thread starts; the programs the
// host starts get the environment as it was.
void keepTheToolkitFromStartingABus() {
    if (SessionBus::findable(std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                             std::getenv("XDG_RUNTIME_DIR")))
        return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", SessionBus::kNoBus, 1);
    ProcessRunner::keepFromChildren("DBUS_SESSION_BUS_ADDRESS");
    Log::app.v("no session bus: running without one");
}

// Says where the PIN is, and what is wrong with a fixed one.
void logPIN(const EntryOptions& options, bool desktop, bool printPIN) {
    Log::auth.event(pinLine(options, desktop, printPIN));
    if (const auto warning = pinWarningLine(options); !warning.empty())
        Log::auth.event(warning);
    if (const auto warning = guessablePINLine(options); !warning.empty())
        Log::auth.event(warning);
}

// The runtime built and started (listening); null, with the reason on standard error, when it
// cannot start.
std::shared_ptr<HostRuntime> startRuntime(const HostCoreConfig& config,
                                          const std::shared_ptr<MainExecutor>& mainThread,
                                          const std::shared_ptr<ClientActivations>& activations) {
    try {
        auto runtime = std::make_shared<HostRuntime>(config, linuxPlatform(activations),
                                                     linuxFactories(mainThread, activations));
        runtime->start();
        return runtime;
    } catch (const std::system_error& e) {
        writeStandardError(startFailureLine(e.code().message()));
    } catch (const std::exception& e) {
        writeStandardError(startFailureLine(e.what()));
    }
    return nullptr;
}

// The tray application on the main thread until "Quit" or a signal; the single-instance socket
// is claimed once the panel exists, so a second start always finds something to show.
int runWithPanel(int argc, char** argv, const std::shared_ptr<HostRuntime>& runtime,
                 const std::shared_ptr<MainExecutor>& mainThread,
                 const std::optional<std::filesystem::path>& instancePath,
                 const std::shared_ptr<ClientActivations>& activations) {
    std::unique_ptr<SingleInstance> instance;
    const int code = DesktopShell::run(
        argc, argv, runtime,
        [&](const DesktopShell::Show& show) {
            if (instancePath)
                instance = SingleInstance::claim(
                    *instancePath, [mainThread, show](const std::string& token) {
                        mainThread->post([show, token] { show(token); });
                        return SingleInstance::Answer::shown;
                    });
        },
        activations);
    instance.reset();
    return code == 0 ? 0 : 1;
}

int runHeadless(HostRuntime& runtime, HeadlessMainExecutor& mainThread,
                const std::optional<std::filesystem::path>& instancePath, bool printPIN) {
    std::unique_ptr<SingleInstance> instance;
    if (instancePath)
        instance = SingleInstance::claim(
            *instancePath, [](const std::string&) { return SingleInstance::Answer::headless; });
    HeadlessShell::run(runtime, mainThread, printPIN);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    using namespace zelto;
    tuneAllocatorForStreaming();
    const EntryOptions options = readOptions(argc, argv);
    if (const auto status = answeredWithoutRunning(options))
        return *status;
    Log::verbose = options.verbose;
    HeadlessShell::blockTerminationSignals();
    Log::setSink(std::make_shared<JournalLogSink>());
    // Every connection costs a descriptor: the host may use all the hard limit allows.
    if (const auto limit = raiseDescriptorLimit())
        Log::server.info("descriptor limit: %zu", *limit);

    // A second start shows the running host's panel and leaves, first thing, before anything here
    // touches the display or the session port.
    const auto instancePath = SingleInstance::socketPath();
    if (runningHostAnswered(instancePath))
        return 0;

    const HostCoreConfig& config = options.config;
    // With a desktop the tray application runs the main thread; without one, the headless loop.
    // Services are handed it before it runs: what they post waits for it. Whether there is one
    // to show the panel on is part of the one choice of the desktop.
    const bool desktop = !linuxDesktopChoice().panelPlatforms.empty();
    if (desktop)
        keepTheToolkitFromStartingABus();
    const PortHolding holding = PortHolder::holding(MenuTexts::kSessionPort);
    const PortUse portUse = holding.use;
    if (portUse == PortUse::thisUsersHost) {
        // Our own host that could not be asked (another runtime folder): a second one would only
        // wait for the port forever.
        Log::server.event(MenuTexts::portUseLine(portUse));
        return 1;
    }
    // Said once here; the panel and the setup window say it where a person looks.
    if (portUse != PortUse::free)
        Log::server.event(MenuTexts::portWaitLogLine(holding));

    // A headless host's random PIN goes to the terminal it was started from, if any, and nowhere
    // else: a device could never pair otherwise.
    const bool printPIN = !desktop && !config.fixedPIN && ::isatty(STDERR_FILENO) == 1;
    logPIN(options, desktop, printPIN);
    auto headless = desktop ? nullptr : std::make_shared<HeadlessMainExecutor>();
    std::shared_ptr<MainExecutor> mainThread = headless;
    if (desktop)
        mainThread = std::make_shared<QtMainExecutor>();

    // What is brought forward for clients, for the panel that opens at start to give the focus
    // back to.
    const auto activations = std::make_shared<ClientActivations>();
    const auto runtime = startRuntime(config, mainThread, activations);
    if (!runtime)
        return 1;
    if (portUse != PortUse::free)
        runtime->server->announcePortTaken();

    if (desktop)
        return runWithPanel(argc, argv, runtime, mainThread, instancePath, activations);
    return runHeadless(*runtime, *headless, instancePath, printPIN);
}
