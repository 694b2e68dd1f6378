#include "host/app/GuessablePIN.h"

#include <gtest/gtest.h>

#include <map>
#include <string_view>

namespace zelto {
namespace {

TEST(GuessablePIN, OnlySixASCIIDigitsAreAPIN) {
    const struct {
        const char* pin;
        bool valid;
    } cases[] = {
        {"480913", true},   {"000000", true},
        {"999999", true},   {"", false},
        {"1234", false},    {"12345", false},
        {"1234567", false}, {"12345a", false},
        {"12 456", false},  {"123456 ", false},
        {"-12345", false},  {"12345/", false},
        {"12345:", false},  {"\xEF\xBC\x91\xEF\xBC\x92", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isSixDigitPIN(c.pin), c.valid) << '"' << c.pin << '"';
    // A NUL inside is no digit, whatever the text before it.
    EXPECT_FALSE(isSixDigitPIN(std::string_view("12345\0", 6)));
}

TEST(GuessablePIN, EachPatternAndItsNearMisses) {
    struct Case {
        const char* pin;
        const char* pattern; // nullptr: follows none
    };
    const Case cases[] = {
        {"000000", "one digit repeated"},
        {"777777", "one digit repeated"},
        {"123456", "a run of digits up or down"},
        {"654321", "a run of digits up or down"},
        {"012345", "a run of digits up or down"},
        {"567890", "a run of digits up or down"}, // round from 9 to 0
        {"098765", "a run of digits up or down"},
        {"123457", nullptr},
        {"121212", "a pair or a triple of digits repeated"},
        {"123123", "a pair or a triple of digits repeated"},
        {"908908", "a pair or a triple of digits repeated"},
        {"343435", nullptr},
        {"199012", "a month and a year"}, // year, month
        {"202412", "a month and a year"},
        {"121990", "a month and a year"}, // month, year
        {"012099", "a month and a year"},
        {"189912", nullptr},  // no year of 1900-2099
        {"199013", nullptr},  // no month 13
        {"250390", "a date"}, // day, month, year
        {"032590", "a date"}, // month, day, year
        {"311299", "a date"},
        {"320190", nullptr}, // no day 32
        {"001390", nullptr}, // neither day 00 nor month 13
        {"135790", nullptr},
        {"480913", nullptr},
        {"857204", nullptr},
        // Only six digits are judged.
        {"1111", nullptr},
        {"1234567", nullptr},
        {"12345a", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto pattern = guessablePINPattern(c.pin);
        if (c.pattern)
            EXPECT_EQ(pattern, std::optional<std::string>(c.pattern)) << c.pin;
        else
            EXPECT_EQ(pattern, std::nullopt) << c.pin << " taken for " << pattern.value_or("");
    }
}

// How many of the million six-digit PINs each part of the rule catches: the rule stays small, so
// a PIN of a person's own is seldom warned about.
TEST(GuessablePIN, TheRuleCatchesAFewPercentOfAllPINs) {
    std::map<std::string, int> caught;
    for (int n = 0; n < 1000000; ++n) {
        char pin[8];
        std::snprintf(pin, sizeof pin, "%06d", n);
        if (const auto pattern = guessablePINPattern(pin))
            ++caught[*pattern];
    }
    EXPECT_EQ(caught, (std::map<std::string, int>{
                          {"one digit repeated", 10},
                          {"a run of digits up or down", 20},
                          {"a pair or a triple of digits repeated", 1080},
                          {"a month and a year", 4782},
                          {"a date", 57234},
                      }));
}

} // namespace
} // namespace zelto
