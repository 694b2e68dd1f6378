/*
 * Tests the host's command-line front. parseArguments() turns the arguments, plus an optional
 * second value that the rows treat as ZELTO_PIN, into EntryOptions carrying an action, an error
 * text, a verbose flag and a HostCoreConfig. The other functions turn those options into the lines
 * the host prints: usage and version text, the PIN status line, warnings about a PIN on the
 * command line or one easy to guess, and one-line refusals. The first of help, version or a bad
 * argument decides the action, and a malformed PIN is refused only when the host would otherwise
 * run.
 */
#include "host/app/ProcessEntry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelto {
namespace {

TEST(ProcessEntry, CommandLine) {
    // Each row is parsed with no variable. The resulting config must equal desktopApplication in
    // every field except fixedPIN.
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        bool verbose;
        std::optional<std::string> pin;
    } rows[] = {
        {"no arguments", {"zelto-host"}, false, std::nullopt},
        {"verbose", {"zelto-host", "--verbose"}, true, std::nullopt},
        {"a PIN", {"zelto-host", "--pin", "123456"}, false, "123456"},
        {"the first --pin wins",
         {"zelto-host", "--pin", "111111", "--pin", "222222"},
         false,
         "111111"},
        {"verbose twice, and after the PIN",
         {"zelto-host", "--verbose", "--pin", "424242", "--verbose"},
         true,
         "424242"},
        {"leading zeros are kept", {"zelto-host", "--pin", "000417"}, false, "000417"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto options = parseArguments(row.arguments);
        EXPECT_EQ(options.action, EntryOptions::Action::run);
        EXPECT_EQ(options.verbose, row.verbose);
        EXPECT_EQ(options.config.fixedPIN, row.pin);
        // Clearing the PIN in a copy lets one comparison check every other field against the
        // preset.
        auto rest = options.config;
        rest.fixedPIN = std::nullopt;
        EXPECT_EQ(rest, HostCoreConfig::desktopApplication) << "everything else is the preset";
    }
    EXPECT_EQ(HostCoreConfig::desktopApplication.fixedPIN, std::nullopt)
        << "the preset itself is unchanged";
}

// Help and version stop at once; anything the host does not know is refused with a reason, so a
// mistyped option never starts a host the user did not ask for.
TEST(ProcessEntry, HelpVersionAndRefusedArguments) {
    using Action = EntryOptions::Action;
    // Every row passes a good variable, 135790, so any error comes from the arguments alone. An
    // option written with = is unknown as a whole rather than split at the =.
    const struct {
        std::vector<std::string> arguments;
        Action action;
        std::string error;
    } rows[] = {
        {{"zelto-host", "--help"}, Action::help, ""},
        {{"zelto-host", "-h"}, Action::help, ""},
        {{"zelto-host", "--verbose", "--help", "--bogus"}, Action::help, ""},
        {{"zelto-host", "--version"}, Action::version, ""},
        {{"zelto-host", "--version", "--help"}, Action::version, ""},
        {{"zelto-host", "--bogus"}, Action::usageError, "unknown option --bogus"},
        {{"zelto-host", "--bogus", "--help"}, Action::usageError, "unknown option --bogus"},
        {{"zelto-host", "-v"}, Action::usageError, "unknown option -v"},
        {{"zelto-host", "--PIN", "9"}, Action::usageError, "unknown option --PIN"},
        {{"zelto-host", "--verbose=1"}, Action::usageError, "unknown option --verbose=1"},
        {{"zelto-host", "--pin=5"}, Action::usageError, "unknown option --pin=5"},
        {{"zelto-host", "serve"}, Action::usageError, "unexpected argument serve"},
        {{"zelto-host", "--verbose", "--pin"}, Action::usageError, "--pin needs a value"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.arguments.back());
        const auto options = parseArguments(row.arguments, "135790");
        EXPECT_EQ(options.action, row.action);
        EXPECT_EQ(options.error, row.error);
    }
    // A usage error prints the program name and the reason on one line, then the full usage text.
    EXPECT_EQ(usageErrorText("unknown option --bogus"),
              "zelto-host: unknown option --bogus\n" + usageText());
    // Each of these strings must appear somewhere in the usage text.
    for (const char* needed : {"--help", "--version", "--verbose", "--pin", "ZELTO_PIN", "DISPLAY",
                               "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_RUNTIME_DIR",
                               "journalctl -t zelto-host", "[zelto]", "47900", "47901"})
        EXPECT_NE(usageText().find(needed), std::string::npos) << needed;
    // True on every desktop: no X-only claim, and it fits a terminal of 80 columns.
    EXPECT_EQ(usageText().find("On an X desktop"), std::string::npos);
    std::size_t lineStart = 0;
    // Measures each line up to its newline against 80 columns; any text after the last newline is
    // not measured.
    for (std::size_t end; (end = usageText().find('\n', lineStart)) != std::string::npos;
         lineStart = end + 1)
        EXPECT_LE(end - lineStart, 80u) << usageText().substr(lineStart, end - lineStart);
    // The version text must start with the program name and a space, and end with a newline.
    EXPECT_TRUE(versionText().starts_with("zelto-host ")) << versionText();
    EXPECT_TRUE(versionText().ends_with("\n"));
}

TEST(ProcessEntry, PINLineNeverShowsThePIN) {
    const auto random = parseArguments({"zelto-host"});
    // With a random PIN, the line says where the PIN can be read: in the panel if there is one,
    // else on the terminal. With neither, it says nowhere and points to ZELTO_PIN.
    EXPECT_EQ(pinLine(random, true, false), "pairing PIN: random \xE2\x80\x94 shown in the panel");
    EXPECT_EQ(pinLine(random, false, true),
              "pairing PIN: random \xE2\x80\x94 printed on the terminal");
    EXPECT_EQ(pinLine(random, false, false),
              "pairing PIN: random and shown nowhere (no display, no terminal); start with a "
              "fixed PIN in ZELTO_PIN to pair a device");
    // A fixed PIN may come from --pin or from the variable, and the display may be a panel or a
    // terminal. In every case, neither the status line nor the warning may contain the digits.
    for (const std::string pin : {"123456", "000417", "987654"}) {
        SCOPED_TRACE(pin);
        for (const auto& options :
             {parseArguments({"zelto-host", "--pin", pin}), parseArguments({"zelto-host"}, pin)}) {
            for (const bool panel : {false, true}) {
                const auto line = pinLine(options, panel, !panel);
                EXPECT_TRUE(line.starts_with("pairing PIN: fixed, given ")) << line;
                EXPECT_EQ(line.find(pin), std::string::npos);
            }
            EXPECT_EQ(pinWarningLine(options).find(pin), std::string::npos);
        }
    }
}

TEST(ProcessEntry, ThePINVariableGivesAFixedPINAndOnlyTheCommandLineIsWarnedAbout) {
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        std::optional<std::string> variable;
        std::optional<std::string> pin;
        // line is the status text when a panel is shown, and headlessLine is the text when only a
        // terminal is available. warned records whether pinWarningLine() returns any text.
        std::string line;
        std::string headlessLine;
        bool warned;
    } rows[] = {
        {"the variable",
         {"zelto-host"},
         "246810",
         "246810",
         "pairing PIN: fixed, given in ZELTO_PIN \xE2\x80\x94 shown in the panel",
         "pairing PIN: fixed, given in ZELTO_PIN (not shown)",
         false},
        {"an empty variable is no PIN",
         {"zelto-host"},
         "",
         std::nullopt,
         "pairing PIN: random \xE2\x80\x94 shown in the panel",
         "pairing PIN: random \xE2\x80\x94 printed on the terminal",
         false},
        {"--pin",
         {"zelto-host", "--pin", "135790"},
         std::nullopt,
         "135790",
         "pairing PIN: fixed, given with --pin \xE2\x80\x94 shown in the panel",
         "pairing PIN: fixed, given with --pin (not shown)",
         true},
        {"--pin wins over the variable",
         {"zelto-host", "--pin", "111111"},
         "222222",
         "111111",
         "pairing PIN: fixed, given with --pin \xE2\x80\x94 shown in the panel",
         "pairing PIN: fixed, given with --pin (not shown)",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // An empty variable parses as no PIN, and --pin takes precedence over the variable.
        const auto options = parseArguments(row.arguments, row.variable);
        EXPECT_EQ(options.config.fixedPIN, row.pin);
        EXPECT_EQ(pinLine(options, true, false), row.line);
        EXPECT_EQ(pinLine(options, false, true), row.headlessLine);
        EXPECT_EQ(!pinWarningLine(options).empty(), row.warned);
    }
    EXPECT_EQ(pinWarningLine(parseArguments({"zelto-host", "--pin", "480913"})),
              "--pin puts the PIN on the command line, which every local user can read (and use "
              "to pair a device of their own); give it in ZELTO_PIN instead");
}

TEST(ProcessEntry, AFixedPINGuessersTryFirstIsWarnedAboutWithItsPattern) {
    const struct {
        std::vector<std::string> arguments;
        std::optional<std::string> variable;
        // Each row gives the expected guessable-PIN warning, or empty when there is none. In the
        // rows, 123456 is named a run of digits and 250390 a date, while 480913 and a random PIN
        // draw no warning. The warning names the PIN's source and never its digits.
        std::string line;
    } rows[] = {
        {{"zelto-host"},
         "123456",
         "pairing PIN warning: the fixed PIN given in ZELTO_PIN is one guessers try first (a run "
         "of digits up or down); start with six digits of your own, or without ZELTO_PIN for a "
         "random PIN"},
        {{"zelto-host", "--pin", "250390"},
         std::nullopt,
         "pairing PIN warning: the fixed PIN given with --pin is one guessers try first (a date); "
         "start with six digits of your own, or without --pin for a random PIN"},
        {{"zelto-host"}, "480913", ""},
        {{"zelto-host"}, std::nullopt, ""}, // random
    };
    for (const auto& row : rows)
        EXPECT_EQ(guessablePINLine(parseArguments(row.arguments, row.variable)), row.line)
            << row.variable.value_or("--pin");
}

// A fixed PIN is six ASCII digits or the host does not start: at 290 guesses a day a four-digit PIN
// falls in weeks and an empty one at once. The refusal names where the PIN came from, never the
// PIN, and is one line.
TEST(ProcessEntry, AFixedPINThatIsNotSixDigitsIsRefused) {
    // Every row must end in refusedPIN with no fixedPIN kept. Non-ASCII digits, surrounding white
    // space, a sign and a trailing newline all count as not six digits.
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        std::optional<std::string> variable;
        const char* source; // "--pin" or "ZELTO_PIN"
    } rows[] = {
        {"an empty --pin", {"zelto-host", "--pin", ""}, std::nullopt, "--pin"},
        {"four digits", {"zelto-host", "--pin", "1234"}, std::nullopt, "--pin"},
        {"five digits", {"zelto-host", "--pin", "12345"}, std::nullopt, "--pin"},
        {"seven digits", {"zelto-host", "--pin", "1234567"}, std::nullopt, "--pin"},
        {"a letter", {"zelto-host"}, "12345a", "ZELTO_PIN"},
        {"four digits in the variable", {"zelto-host"}, "1234", "ZELTO_PIN"},
        {"white space around six digits",
         {"zelto-host", "--pin", " 123456"},
         std::nullopt,
         "--pin"},
        {"a trailing newline", {"zelto-host"}, "135790\n", "ZELTO_PIN"},
        {"a sign", {"zelto-host", "--pin", "+13579"}, std::nullopt, "--pin"},
        {"six Arabic-Indic digits",
         {"zelto-host", "--pin", "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6"},
         std::nullopt,
         "--pin"},
        {"six full-width digits",
         {"zelto-host"},
         "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96",
         "ZELTO_PIN"},
        {"the word after --pin is the PIN even when it is an option",
         {"zelto-host", "--pin", "--verbose"},
         std::nullopt,
         "--pin"},
        {"a bad --pin is refused even with a good variable",
         {"zelto-host", "--pin", "42"},
         "135790",
         "--pin"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto options = parseArguments(row.arguments, row.variable);
        EXPECT_EQ(options.action, EntryOptions::Action::refusedPIN);
        EXPECT_EQ(options.config.fixedPIN, std::nullopt);
        const std::string source = row.source;
        const std::string where =
            source == "--pin" ? "the PIN given with --pin" : "the PIN given in ZELTO_PIN";
        EXPECT_EQ(options.error, where +
                                     " is not six digits (0-9); give six digits of your own, or "
                                     "start without " +
                                     source + " for a random PIN");
        // The PIN is the word after --pin, which is argument 2, or else the variable's value.
        const std::string pin = source == "--pin" ? row.arguments[2] : *row.variable;
        // An empty or one-character PIN is skipped here, because find() would match it in text
        // that never came from the PIN.
        if (pin.size() > 1) {
            EXPECT_EQ(options.error.find(pin), std::string::npos) << "the PIN is never echoed";
        }
        // The refusal must be the error with the program name in front, as a single line.
        const auto text = refusedPINText(options.error);
        EXPECT_EQ(text, "zelto-host: " + options.error + "\n");
        EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line";
    }
    // What is asked for first still wins; only a host about to run is refused.
    EXPECT_EQ(parseArguments({"zelto-host", "--pin", "1", "--help"}).action,
              EntryOptions::Action::help);
    // --version is not affected by a malformed variable.
    EXPECT_EQ(parseArguments({"zelto-host", "--version"}, "1").action,
              EntryOptions::Action::version);
    // An unknown option after a bad --pin still gives a usage error rather than a PIN refusal.
    EXPECT_EQ(parseArguments({"zelto-host", "--pin", "1", "--bogus"}).action,
              EntryOptions::Action::usageError);
    // An empty variable is no PIN at all (a random one), and a good --pin makes a bad variable
    // irrelevant.
    EXPECT_EQ(parseArguments({"zelto-host"}, "").action, EntryOptions::Action::run);
    // With a good --pin, the variable's 12 is never checked.
    EXPECT_EQ(parseArguments({"zelto-host", "--pin", "135790"}, "12").config.fixedPIN, "135790");
}

// Only the first --pin counts, but a later one that is not six digits is the same mistake: the
// host does not start, and the line says which --pin it was.
TEST(ProcessEntry, ALaterMalformedPINIsRefusedNamingWhichOne) {
    const struct {
        std::vector<std::string> arguments;
        // which names the first bad --pin by its position: the second and third in words, the
        // sixth as 6th, and plain --pin when the very first is bad. The five-PIN row, whose first
        // value is 1, shows that last case. Later --pin values are checked even though only the
        // first is used.
        const char* which;
    } rows[] = {
        {{"zelto-host", "--pin", "135790", "--pin", "12a456"}, "the second --pin"},
        {{"zelto-host", "--pin", "135790", "--verbose", "--pin", ""}, "the second --pin"},
        {{"zelto-host", "--pin", "135790", "--pin", "246802", "--pin", "1234567"},
         "the third --pin"},
        {{"zelto-host", "--pin", "1", "--pin", "2", "--pin", "3", "--pin", "4", "--pin", "5"},
         "--pin"},
        {{"zelto-host", "--pin", "111111", "--pin", "222222", "--pin", "333333", "--pin", "444444",
          "--pin", "555555", "--pin", "66666"},
         "the 6th --pin"},
    };
    for (const auto& row : rows) {
        // A good variable, 135790, is passed so that only the --pin words can cause the refusal.
        const auto options = parseArguments(row.arguments, "135790");
        SCOPED_TRACE(row.which);
        EXPECT_EQ(options.action, EntryOptions::Action::refusedPIN);
        EXPECT_EQ(options.config.fixedPIN, std::nullopt);
        EXPECT_EQ(options.error, std::string("the PIN given with ") + row.which +
                                     " is not six digits (0-9); give six digits of your own, or "
                                     "start without --pin for a random PIN");
    }
    // Six digits each time: the first counts, as before.
    const auto both = parseArguments({"zelto-host", "--pin", "135790", "--pin", "246802"});
    EXPECT_EQ(both.action, EntryOptions::Action::run);
    EXPECT_EQ(both.config.fixedPIN, "135790");
}

// A start failure is one line: a fixed prefix, then the reason, then a newline.
TEST(ProcessEntry, StartFailureLine) {
    EXPECT_EQ(startFailureLine("Address already in use"),
              "zelto-host: failed to start server: Address already in use\n");
}

} // namespace
} // namespace zelto
