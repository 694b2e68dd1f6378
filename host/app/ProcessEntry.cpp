/*
 * Turns the process's arguments and the ZELTO_PIN value into EntryOptions, then builds the texts
 * the entry prints or logs from those options. parseArguments walks the arguments once and returns
 * early on help, version or a bad argument. After the loop it falls back to the environment PIN,
 * and it refuses and clears any fixed PIN that is not six digits. The line builders read only the
 * options parseArguments produced, and none of them puts the PIN itself into its text.
 */
#include "host/app/ProcessEntry.h"

#include <iterator>
#include <string>

#include "host/app/GuessablePIN.h"
#include "kit/protocol/WireProtocol.h"

namespace zelto {

namespace {

// Which --pin of the command line: "--pin" for the first, "the second --pin" and so on after it.
std::string pinOptionName(std::size_t ordinal) {
    // Indexed by ordinal - 2: ordinal 2 gives "the second --pin" and 5 gives "the fifth --pin".
    // Past the table the number is spelled with "th", so 6 gives "the 6th --pin".
    static const char* const words[] = {"second", "third", "fourth", "fifth"};
    if (ordinal == 1)
        return "--pin";
    const std::string word =
        ordinal - 2 < std::size(words) ? words[ordinal - 2] : std::to_string(ordinal) + "th";
    return "the " + word + " --pin";
}

} // namespace

EntryOptions parseArguments(const std::vector<std::string>& arguments,
                            const std::optional<std::string>& environmentPIN) {
    // Starts from a copy of the desktop configuration; only fixedPIN is changed below.
    EntryOptions options;
    options.config = HostCoreConfig::desktopApplication;
    // pinSeen tells whether fixedPIN came from the command line, while pinsGiven counts every
    // --pin so a refusal can name which one it was.
    bool pinSeen = false;
    std::size_t pinsGiven = 0;
    // The first --pin whose PIN is not six digits, counted from 1: a later one is as much a
    // mistake as the first, and its sender expects it to count.
    std::size_t refusedPinOrdinal = 0;
    // Index 0 is the program path, so scanning starts at 1.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Help and version stop the scan where they stand. "--help --bogus" prints the usage, but
        // "--bogus --help" is a usage error, because the bad argument is reached first.
        if (argument == "--help" || argument == "-h") {
            options.action = EntryOptions::Action::help;
            return options;
        }
        if (argument == "--version") {
            options.action = EntryOptions::Action::version;
            return options;
        }
        if (argument == "--verbose") {
            options.verbose = true;
        } else if (argument == "--pin") {
            // A --pin in last place has no value to take, so it is refused rather than ignored.
            if (i + 1 == arguments.size()) {
                options.action = EntryOptions::Action::usageError;
                options.error = "--pin needs a value";
                return options;
            }
            // The first --pin counts; the word after it is the PIN whatever it looks like. Every
            // one is checked.
            ++pinsGiven;
            // Only the first refused --pin is remembered. With "--pin 123456 --pin abc", pinsGiven
            // reaches 2 and refusedPinOrdinal becomes 2, so the error names "the second --pin"
            // even though 123456 was kept as the PIN.
            if (refusedPinOrdinal == 0 && !isSixDigitPIN(arguments[i + 1]))
                refusedPinOrdinal = pinsGiven;
            if (!pinSeen) {
                options.config.fixedPIN = arguments[i + 1];
                options.pinOnCommandLine = true;
                pinSeen = true;
            }
            // Skips the value, so a PIN written like "--help" is never read as an option.
            ++i;
        } else {
            options.action = EntryOptions::Action::usageError;
            options.error =
                (argument.starts_with("-") ? "unknown option " : "unexpected argument ") + argument;
            return options;
        }
    }
    // The environment counts only when no --pin was given, and an empty ZELTO_PIN is treated as
    // unset.
    if (!pinSeen && environmentPIN && !environmentPIN->empty())
        options.config.fixedPIN = *environmentPIN;
    // The first test catches any refused --pin, including a later one; the second catches a
    // refused ZELTO_PIN, which never sets refusedPinOrdinal.
    if (refusedPinOrdinal != 0 ||
        (options.config.fixedPIN && !isSixDigitPIN(*options.config.fixedPIN))) {
        // When pinOnCommandLine is set, refusedPinOrdinal is at least 1 here. If the first --pin
        // had been six digits and no later one was refused, the condition above would have been
        // false.
        const std::string where = options.pinOnCommandLine
                                      ? "the PIN given with " + pinOptionName(refusedPinOrdinal)
                                      : std::string("the PIN given in ") + kPinVariable;
        const std::string without =
            options.pinOnCommandLine ? std::string("--pin") : std::string(kPinVariable);
        options.action = EntryOptions::Action::refusedPIN;
        options.error = where +
                        " is not six digits (0-9); give six digits of your own, or start "
                        "without " +
                        without + " for a random PIN";
        // The refused PIN is cleared so it can never reach the configuration, even if the caller
        // ignores the action.
        options.config.fixedPIN = std::nullopt;
    }
    return options;
}

// The port numbers are taken from the WireProtocol constants, so the text follows them if they
// change.
std::string usageText() {
    return "Usage: zelto-host [--verbose] [--pin PIN]\n"
           "       zelto-host --help | --version\n"
           "\n"
           "Lets a paired phone or tablet watch and control this computer. On a desktop, X11\n"
           "or Wayland, it shows an icon in the system tray (without a tray, a window) with\n"
           "the pairing PIN; started again while it runs, it brings that panel to the front\n"
           "and exits.\n"
           "\n"
           "The panel opens on the Wayland compositor WAYLAND_DISPLAY names, else on the X\n"
           "display DISPLAY names. A Wayland session (WAYLAND_DISPLAY set, or\n"
           "XDG_SESSION_TYPE=wayland) shares its screen and input through its compositor\n"
           "(GNOME, KDE Plasma, sway and other wlroots compositors); any other session, and\n"
           "one whose compositor no longer answers while the X display does, through the X\n"
           "display. When neither display can be reached it runs headless:\n"
           "no panel, and no screen, input or clipboard to share (unless\n"
           "XDG_SESSION_TYPE=wayland and GNOME's remote-desktop service answers on the\n"
           "session bus); files, web services and coding agents still work, and a random\n"
           "PIN is printed on its terminal, if it has one.\n"
           "\n"
           "Options:\n"
           "  --verbose      also write the protocol's steps and other detail to standard\n"
           "                 error\n"
           "  --pin PIN      use a fixed pairing PIN (every local user can read the command\n"
           "                 line: prefer ZELTO_PIN)\n"
           "  -h, --help     show this text and exit\n"
           "  --version      show the version and exit\n"
           "\n"
           "Environment:\n"
           "  ZELTO_PIN         a fixed pairing PIN, six digits of your own (one guessers\n"
           "                    try first is warned about); the way to pair when run as a\n"
           "                    service. Without it the PIN is random, new after every\n"
           "                    pairing and every lock after too many wrong PINs\n"
           "  WAYLAND_DISPLAY   the Wayland compositor of the panel and of a Wayland session\n"
           "  DISPLAY           the X display: the panel's without a Wayland one, and the\n"
           "                    screen shared outside a Wayland session\n"
           "  XDG_SESSION_TYPE  \"wayland\": a Wayland session even without WAYLAND_DISPLAY\n"
           "  XDG_CURRENT_DESKTOP, SWAYSOCK\n"
           "                    tell KDE Plasma and sway apart from other compositors\n"
           "  XDG_DATA_HOME     paired devices and settings go in $XDG_DATA_HOME/ZeltoHost\n"
           "                    (default ~/.local/share/ZeltoHost)\n"
           "  XDG_CONFIG_HOME   \"Start at login\" writes autostart/app.zelto.host.desktop\n"
           "                    there (default ~/.config)\n"
           "  XDG_RUNTIME_DIR   where the running host is found by a second start\n"
           "  TMUX_TMPDIR       which tmux server's panes are offered to agents\n"
           "\n"
           "Ports: " +
           std::to_string(WireProtocol::kSessionPort) + " (sessions) and " +
           std::to_string(WireProtocol::kRelayPort) +
           " (web relay), TCP, on every interface; a\n"
           "firewall must let both in.\n"
           "\n"
           "Logs go to the systemd journal (journalctl -t zelto-host). Standard error gets\n"
           "one line, prefixed \"[zelto]\", for each event a person looks for: a device\n"
           "paired, connected or gone, a failure and its reason. The pairing PIN is never\n"
           "logged.\n";
}

std::string versionText() {
    return std::string("zelto-host ") + ZELTO_HOST_VERSION + "\n";
}

std::string usageErrorText(const std::string& error) {
    // The error line comes first, then the whole usage text.
    return "zelto-host: " + error + "\n" + usageText();
}

std::string refusedPINText(const std::string& error) {
    return "zelto-host: " + error + "\n";
}

// A fixed PIN is checked first, then the panel, then the terminal. The \xE2\x80\x94 bytes are the
// UTF-8 em dash.
std::string pinLine(const EntryOptions& options, bool hasPanel, bool terminalShowsPIN) {
    if (options.config.fixedPIN) {
        // The panel shows a fixed PIN like a random one; without a panel it is shown nowhere.
        const std::string given = options.pinOnCommandLine
                                      ? std::string("given with --pin")
                                      : std::string("given in ") + kPinVariable;
        return "pairing PIN: fixed, " + given +
               (hasPanel ? " \xE2\x80\x94 shown in the panel" : " (not shown)");
    }
    if (hasPanel)
        return "pairing PIN: random \xE2\x80\x94 shown in the panel";
    if (terminalShowsPIN)
        return "pairing PIN: random \xE2\x80\x94 printed on the terminal";
    return std::string("pairing PIN: random and shown nowhere (no display, no terminal); start "
                       "with a fixed PIN in ") +
           kPinVariable + " to pair a device";
}

std::string pinWarningLine(const EntryOptions& options) {
    // Only a PIN given with --pin is warned about; one from ZELTO_PIN returns an empty line.
    if (!options.pinOnCommandLine)
        return {};
    return std::string("--pin puts the PIN on the command line, which every local user can "
                       "read (and use to pair a device of their own); give it in ") +
           kPinVariable + " instead";
}

// Returns empty for a random PIN, or when guessablePINPattern finds no pattern in the fixed PIN.
std::string guessablePINLine(const EntryOptions& options) {
    if (!options.config.fixedPIN)
        return {};
    const auto pattern = guessablePINPattern(*options.config.fixedPIN);
    if (!pattern)
        return {};
    const std::string where =
        options.pinOnCommandLine ? std::string("--pin") : std::string(kPinVariable);
    // `where` appears twice, so the advice matches the source: "given with --pin ... or without
    // --pin", or "given in ZELTO_PIN ... or without ZELTO_PIN".
    return "pairing PIN warning: the fixed PIN given " +
           (options.pinOnCommandLine ? std::string("with --pin") : "in " + where) +
           " is one guessers try first (" + *pattern +
           "); start with six digits of your own, or without " + where + " for a random PIN";
}

// Ends in a newline because it is written straight to standard error, like the usage texts.
std::string startFailureLine(const std::string& errorDescription) {
    return "zelto-host: failed to start server: " + errorDescription + "\n";
}

} // namespace zelto
