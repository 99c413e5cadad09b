#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

// Counts that stop at the ends of the 64-bit range instead of wrapping round. Real logs
// never come near the limits; a hostile or corrupt one must not turn a sum negative.
namespace kelvara::Saturating {

inline constexpr std::int64_t maximum = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t minimum = std::numeric_limits<std::int64_t>::min();

inline std::int64_t add(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? maximum : minimum;
    return sum;
}

inline std::int64_t subtract(std::int64_t a, std::int64_t b) {
    std::int64_t difference;
    if (__builtin_sub_overflow(a, b, &difference))
        return b < 0 ? maximum : minimum;
    return difference;
}

inline std::int64_t multiply(std::int64_t a, std::int64_t b) {
    std::int64_t product;
    if (__builtin_mul_overflow(a, b, &product))
        return (a < 0) != (b < 0) ? minimum : maximum;
    return product;
}

// A double with the fraction dropped (towards zero); NaN gives 0.
inline std::int64_t truncate(double value) {
    if (std::isnan(value))
        return 0;
    if (value >= 9.2e18)
        return maximum;
    if (value <= -9.2e18)
        return minimum;
    return static_cast<std::int64_t>(value);
}

}  // namespace kelvara::Saturating
