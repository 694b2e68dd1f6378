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
    auto config = HostCoreConfig::menuBar;
    EXPECT_EQ(pinLine(config), "pairing PIN: random \xE2\x80\x94 see the menu bar");
    for (const std::string pin : {"123456", "0", "987654321", "--verbose"}) {
        SCOPED_TRACE(pin);
        config.fixedPIN = pin;
        const auto line = pinLine(config);
        EXPECT_TRUE(line.starts_with("pairing PIN: ")) << line;
        EXPECT_EQ(line.find("random"), std::string::npos);
        EXPECT_EQ(line.find(pin), std::string::npos);
    }
}

TEST(ProcessEntry, StartFailureLine) {
    EXPECT_EQ(startFailureLine("Address already in use"),
              "zelto-host: failed to start server: Address already in use\n");
}

} // namespace
} // namespace zelto
