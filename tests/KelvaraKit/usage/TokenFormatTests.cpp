/*
 * Checks the short texts for token counts and durations against tables that sit on both sides of
 * each change of format, then checks that the decimal point survives a comma-decimal locale.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "TokenFormat.hpp"

namespace kelvara {
namespace {

struct Case {
    std::int64_t input;
    const char* expected;
};

// The unit is mostly chosen before rounding, so 9999 gives 10.0K and 999500 gives 1000K. Billions
// differ: the exponent form takes over at 999995000000, where two decimals would round to
// 1000.00B.
TEST(TokenFormat, ShortFormMatchesEveryRangeAndBoundary) {
    const Case cases[] = {
        {0, "0"},
        {-5, "-5"},
        {999, "999"},
        {1000, "1.0K"},
        {1234, "1.2K"},
        {1999, "2.0K"},
        {9999, "10.0K"},
        {10000, "10K"},
        {10499, "10K"},
        {10500, "11K"},
        {999499, "999K"},
        {999500, "1000K"},
        {1000000, "1.0M"},
        {1234567, "1.2M"},
        {99999999, "100.0M"},
        {100000000, "100M"},
        {999999999, "1000M"},
        {1000000000, "1.00B"},
        {1234567890, "1.23B"},
        {12345678901, "12.35B"},
        {999994999999, "999.99B"},
        {999995000000, "1.0E12"},
        {99500000000000, "1.0E14"},
        {INT64_MAX, "9.2E18"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TokenFormat::shortForm(c.input), c.expected) << "input " << c.input;
    }
}

// Smaller units are cut off, not rounded, and negative input reads as zero. Hours run up to 47
// before days begin: 90061 seconds is 25h 1m, while 200000 is 2d 7h with its 33 minutes dropped.
TEST(TokenFormat, DurationMatchesEveryRangeAndBoundary) {
    const Case cases[] = {
        {-30, "0m"},         {0, "0m"},         {59, "0m"},        {60, "1m"},
        {3599, "59m"},       {3600, "1h 0m"},   {5400, "1h 30m"},  {90061, "25h 1m"},
        {172799, "47h 59m"}, {172800, "2d 0h"}, {200000, "2d 7h"}, {604800, "7d 0h"},
        {-1, "0m"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TokenFormat::duration(c.input), c.expected) << "input " << c.input;
    }
}

TEST(TokenFormat, DecimalPointIgnoresTheUserLocale) {
    // A desktop session often runs with a comma-decimal locale; the texts must not change.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because later setlocale calls may overwrite the text behind the returned pointer.
    std::string saved = previous ? previous : "C";
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr &&
        std::setlocale(LC_NUMERIC, "fr_FR.UTF-8") == nullptr) {
        GTEST_SKIP() << "no comma-decimal locale installed";
    }
    EXPECT_EQ(TokenFormat::shortForm(1234), "1.2K");
    EXPECT_EQ(TokenFormat::shortForm(1234567890), "1.23B");
    // The locale belongs to the whole process, so it is put back for the tests that follow. The
    // checks above use EXPECT, which lets a failure still reach this line.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

}  // namespace
}  // namespace kelvara
