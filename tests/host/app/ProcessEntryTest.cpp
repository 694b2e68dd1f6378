#include "host/app/ProcessEntry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelto {
namespace {

TEST(ProcessEntry, CommandLine) {
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        bool verbose;
        std::optional<std::string> pin;
    } rows[] = {
        {"no arguments", {"zelto-host"}, false, std::nullopt},
        {"verbose", {"zelto-host", "--verbose"}, true, std::nullopt},
        {"a PIN", {"zelto-host", "--pin", "123456"}, false, "123456"},
        {"--pin last has no effect", {"zelto-host", "--verbose", "--pin"}, true, std::nullopt},
        {"the first --pin wins",
         {"zelto-host", "--pin", "111111", "--pin", "222222"},
         false,
         "111111"},
        {"the word after --pin is the PIN even when it is an option",
         {"zelto-host", "--pin", "--verbose"},
         true,
         "--verbose"},
        {"verbose twice, and after the PIN",
         {"zelto-host", "--verbose", "--pin", "42", "--verbose"},
         true,
         "42"},
        {"any PIN text is taken as given",
         {"zelto-host", "--pin", " 12 ab\xC3\xA9 "},
         false,
         " 12 ab\xC3\xA9 "},
        {"an empty PIN", {"zelto-host", "--pin", ""}, false, ""},
        {"other arguments are ignored",
         {"zelto-host", "--port", "1", "-v", "--PIN", "9"},
         false,
         std::nullopt},
        {"exact matches only", {"zelto-host", "--verbose=1", "--pin=5"}, false, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto options = parseArguments(row.arguments);
        EXPECT_EQ(options.verbose, row.verbose);
        EXPECT_EQ(options.config.fixedPIN, row.pin);
        auto rest = options.config;
        rest.fixedPIN = std::nullopt;
        EXPECT_EQ(rest, HostCoreConfig::menuBar) << "everything else is the preset";
    }
    EXPECT_EQ(HostCoreConfig::menuBar.fixedPIN, std::nullopt) << "the preset itself is unchanged";
}

TEST(ProcessEntry, PINLineNeverShowsThePIN) {
    EXPECT_EQ(pinLine(parseArguments({"zelto-host"})),
              "pairing PIN: random \xE2\x80\x94 see the menu bar");
    for (const std::string pin : {"123456", "0", "987654321", "--verbose"}) {
        SCOPED_TRACE(pin);
        for (const auto& options :
             {parseArguments({"zelto-host", "--pin", pin}), parseArguments({"zelto-host"}, pin)}) {
            const auto line = pinLine(options);
            EXPECT_TRUE(line.starts_with("pairing PIN: fixed, given ")) << line;
            EXPECT_EQ(line.find(pin), std::string::npos);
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
        std::string line;
        bool warned;
    } rows[] = {
        {"the variable",
         {"zelto-host"},
         "246810",
         "246810",
         "pairing PIN: fixed, given in ZELTO_PIN (not shown)",
         false},
        {"an empty variable is no PIN",
         {"zelto-host"},
         "",
         std::nullopt,
         "pairing PIN: random \xE2\x80\x94 see the menu bar",
         false},
        {"--pin",
         {"zelto-host", "--pin", "135790"},
         std::nullopt,
         "135790",
         "pairing PIN: fixed, given with --pin (not shown)",
         true},
        {"--pin wins over the variable",
         {"zelto-host", "--pin", "111111"},
         "222222",
         "111111",
         "pairing PIN: fixed, given with --pin (not shown)",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto options = parseArguments(row.arguments, row.variable);
        EXPECT_EQ(options.config.fixedPIN, row.pin);
        EXPECT_EQ(pinLine(options), row.line);
        EXPECT_EQ(!pinWarningLine(options).empty(), row.warned);
    }
    EXPECT_EQ(pinWarningLine(parseArguments({"zelto-host", "--pin", "1"})),
              "--pin puts the PIN on the command line, which every local user can read (and use "
              "to pair a device of their own); give it in ZELTO_PIN instead");
}

TEST(ProcessEntry, StartFailureLine) {
    EXPECT_EQ(startFailureLine("Address already in use"),
              "zelto-host: failed to start server: Address already in use\n");
}

} // namespace
} // namespace zelto
