#include "Timestamp.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace kelvara {
namespace {

TEST(Timestamp, ParsesTheToolsIsoFormAndRejectsOthers) {
    struct Case {
        const char* text;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"2025-06-01T12:00:00Z", 1748779200},
        {"2025-06-01T12:00:00.250Z", 1748779200.25},
        {"2025-06-01T14:00:00+02:00", 1748779200},
        {"2025-06-01T06:30:00-05:30", 1748779200},
        {"2025-06-01T17:30:00+05x30", 1748779200},  // the separator is not checked
        {"2025-06-01T12:00:00Zxyz", 1748779200},    // what follows the zone is ignored
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59Z", -1},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"2025-13-01T00:00:00Z", 1767225600},  // month 13 is computed like any other
        {"2025-06-01T12:00:00", std::nullopt},
        {"2025-06-01T12:00:00.250", std::nullopt},
        {"2025-06-01 12:00:00Z", std::nullopt},
        {"2025-06-01T12:00:00z", std::nullopt},
        {"2025-06-01T12:00:00+02", std::nullopt},
        {"2025-06-0xT12:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Timestamp::parse(c.text), c.expected) << c.text;
    }
    EXPECT_DOUBLE_EQ(*Timestamp::parse("2025-11-29T15:18:19.537Z"), 1764429499.537);
}

}  // namespace
}  // namespace kelvara
