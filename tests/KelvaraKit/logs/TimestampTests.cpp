/*
 * Checks the conversion of ISO date-time text to seconds since 1970, using a table of inputs and
 * one separate input whose fraction has no exact binary form. Each row pairs a text with its
 * seconds, or with nullopt when the text must be refused, and one loop holds parse to both
 * outcomes.
 */
#include "Timestamp.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace kelvara {
namespace {

TEST(Timestamp, ParsesTheIsoFormsAndRejectsOthersAndImpossibleDates) {
    struct Case {
        const char* text;
        // Seconds in UTC, with the offset taken off: 14:00 at +02:00 and 06:30 at -05:30 are both
        // 12:00 UTC, hence the same 1748779200. The leap second 23:59:60 gives the same value as
        // midnight of 1 July.
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"2025-06-01T12:00:00Z", 1748779200},
        {"2025-06-01T12:00:00.250Z", 1748779200.25},
        {"2025-06-01T14:00:00+02:00", 1748779200},
        {"2025-06-01T06:30:00-05:30", 1748779200},
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59Z", -1},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"2000-02-29T00:00:00Z", 951782400},
        {"2025-06-30T23:59:60Z", 1751328000},  // a leap second
        // Forms other versions and writers use.
        {"2025-06-01T14:00:00+0200", 1748779200},
        {"2025-06-01T14:00:00+02", 1748779200},
        {"2025-06-01T12:00:00z", 1748779200},
        {"2025-06-01t12:00:00.5Z", 1748779200.5},
        // Dates and times that do not exist.
        {"2025-13-45T99:99:99Z", std::nullopt},
        {"2025-13-01T00:00:00Z", std::nullopt},
        {"2025-00-10T00:00:00Z", std::nullopt},
        {"2025-02-29T00:00:00Z", std::nullopt},
        {"1900-02-29T00:00:00Z", std::nullopt},
        {"2025-04-31T00:00:00Z", std::nullopt},
        {"2025-06-00T00:00:00Z", std::nullopt},
        {"2025-06-01T24:00:00Z", std::nullopt},
        {"2025-06-01T12:60:00Z", std::nullopt},
        {"2025-06-01T12:00:61Z", std::nullopt},
        {"2025-06-01T12:00:00+24:00", std::nullopt},
        {"2025-06-01T12:00:00+02:60", std::nullopt},
        // Not this form.
        {"2025-06-01T12:00:00", std::nullopt},
        {"2025-06-01T12:00:00.250", std::nullopt},
        {"2025-06-01T12:00:00.Z", std::nullopt},
        {"2025-06-01 12:00:00Z", std::nullopt},
        {"2025-06-01T12:00:00Zxyz", std::nullopt},
        {"2025-06-01T17:30:00+05x30", std::nullopt},
        {"2025-06-01T12:00:00+2", std::nullopt},
        {"2025-06-01T12:00:00+020", std::nullopt},
        {"2025-06-0xT12:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Timestamp::parse(c.text), c.expected) << c.text;
    }
    // The table compares doubles exactly, which suits .25 and .5. A fraction of .537 is rounded in
    // binary, so this check allows a few units in the last place.
    EXPECT_DOUBLE_EQ(*Timestamp::parse("2025-11-29T15:18:19.537Z"), 1764429499.537);
}

}  // namespace
}  // namespace kelvara
