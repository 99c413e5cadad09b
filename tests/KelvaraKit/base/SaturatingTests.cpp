/*
 * Checks 64-bit arithmetic that stops at the ends of its range instead of overflowing, and the
 * conversion of doubles to integers. Each table row gives two operands with their sum, difference
 * and product, so it exercises all three operations.
 */
#include "Saturating.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace kelvara {
namespace {

constexpr auto max = Saturating::maximum;
constexpr auto min = Saturating::minimum;

TEST(Saturating, StopsAtTheEndsInTheDirectionOfTheTrueResult) {
    struct Case {
        std::int64_t a, b, sum, difference, product;
    };
    // max / 2 + 1 is 2^62: doubled it is one past max and gets clamped, while its negative doubled
    // is exactly min.
    const Case cases[] = {
        {2, 3, 5, -1, 6},
        {max, 1, max, max - 1, max},
        {min, -1, min, min + 1, max},  // min * -1 is past the top
        {max, -1, max - 1, max, -max},
        {min, 1, min + 1, min, min},
        {1, min, min + 1, max, min},  // 1 - min is past the top
        {-1, max, max - 1, min, -max},
        {max / 2 + 1, 2, max / 2 + 3, max / 2 - 1, max},
        {-(max / 2 + 1), 2, -(max / 2) + 1, -(max / 2) - 3, min},
        {-(max / 2 + 2), -2, -(max / 2) - 4, -(max / 2), max},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Saturating::add(c.a, c.b), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(Saturating::subtract(c.a, c.b), c.difference) << c.a << " - " << c.b;
        EXPECT_EQ(Saturating::multiply(c.a, c.b), c.product) << c.a << " * " << c.b;
    }
}

TEST(Saturating, TruncatesTowardsZeroAndMapsNanToZero) {
    EXPECT_EQ(Saturating::truncate(2.9), 2);
    EXPECT_EQ(Saturating::truncate(-2.9), -2);
    // 1e19 lies above 2^63, about 9.2e18, where a plain cast would be undefined behaviour.
    EXPECT_EQ(Saturating::truncate(1e19), max);
    EXPECT_EQ(Saturating::truncate(-1e19), min);
    EXPECT_EQ(Saturating::truncate(INFINITY), max);
    EXPECT_EQ(Saturating::truncate(-INFINITY), min);
    EXPECT_EQ(Saturating::truncate(NAN), 0);
}

}  // namespace
}  // namespace kelvara
