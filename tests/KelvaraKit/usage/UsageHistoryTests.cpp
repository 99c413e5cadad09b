#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "HomeGenerator.hpp"
#include "SnapshotBuilder.hpp"
#include "SnapshotFields.hpp"
#include "TemporaryFolder.hpp"
#include "TestRandom.hpp"
#include "UsageHistory.hpp"

namespace kelvara {
namespace {

using test::Random;

template <typename T>
std::string text(const T& value) {
    std::ostringstream out;
    if constexpr (requires { value.has_value(); }) {
        if (!value)
            return "absent";
        out << *value;
    } else if constexpr (requires {
                             value.size();
                             value[0];
                         } &&
                         !std::is_same_v<T, std::string>) {
        for (auto v : value)
            out << v << ' ';
    } else if constexpr (std::is_same_v<T, ToolID>) {
        out << value.rawValue();
    } else {
        out << value;
    }
    return out.str();
}

// The fields in which two snapshots differ, for a failure message.
std::string differences(const UsageSnapshot& kept, const UsageSnapshot& rebuilt) {
    std::vector<std::string> ours;
    forEachField(kept, [&](const char*, const auto& value) { ours.push_back(text(value)); });
    std::string out;
    std::size_t i = 0;
    forEachField(rebuilt, [&](const char* name, const auto& value) {
        if (ours[i] != text(value))
            out += std::string(name) + ": kept " + ours[i] + ", rebuilt " + text(value) + "; ";
        ++i;
    });
    if (kept.busiestWindowTokens != rebuilt.busiestWindowTokens)
        out += "busiestWindowTokens: kept " + std::to_string(kept.busiestWindowTokens) +
               ", rebuilt " + std::to_string(rebuilt.busiestWindowTokens);
    return out;
}

// Both tools' records of a generated home, in the order they were written (which is not
// their time order), over the six days around the end of daylight-saving time in New York
// (2025-11-02 06:00 UTC).
const homegen::Home& generatedHome() {
    static const homegen::Home home = [] {
        kelvara::test::TemporaryFolder folder;
        homegen::Options options;
        options.out = folder.root();
        options.bytes = 8 << 20;
        options.seed = 3;
        options.end = 1762300000;  // 2025-11-04 23:46 UTC
        options.days = 6;
        options.rareHugeLines = false;
        return homegen::generate(options);
    }();
    return home;
}

// Rate limits as a tool reports them over time: none, a short window that resets on the
// hour and moves on every five hours, one that has already reset, only a weekly one.
std::optional<RateLimits> limitsAt(int kind, double now) {
    const double hour = 3600;
    const double windowEnd = (std::floor(now / (5 * hour)) + 1) * 5 * hour;
    switch (kind % 4) {
        case 0:
            return std::nullopt;
        case 1:
            return RateLimits{RateLimit{40, 18000, windowEnd}, RateLimit{12, 604800, now + 9e4},
                              now};
        case 2:
            return RateLimits{RateLimit{70, 18000, now - 60}, std::nullopt, now};
        default:
            return RateLimits{std::nullopt, RateLimit{55, 604800, now + 3e5}, now};
    }
}

// The records arrive in batches of random size and out of time order, now and then a
// session is withdrawn (its file truncated), the clock steps across midnights, the
// daylight-saving change and the windows' ends (and once in a while back), the zone
// changes twice and the limits change. At every step the snapshot kept up to date must
// equal the one built from all entries.
TEST(UsageHistory, EqualsAFullRebuildThroughDaysZonesWindowsAndWithdrawals) {
    const homegen::Home& home = generatedHome();
    const Calendar newYork = *Calendar::named("America/New_York");
    const Calendar utc = Calendar::utc();
    for (ToolID tool : ToolID::allCases()) {
        const auto& records =
            tool == ToolID::claudeCode ? home.claudeCode.entries : home.codex.entries;
        ASSERT_GT(records.size(), 200u);
        double earliest = records.front().time;
        double latest = records.front().time;
        for (const auto& record : records) {
            earliest = std::min(earliest, record.time);
            latest = std::max(latest, record.time);
        }

        Random random(tool == ToolID::claudeCode ? 11 : 12);
        UsageHistory history;
        std::size_t next = 0;
        double now = earliest + 600;
        int steps = 0;
        int incremental = 0;
        int withdrawals = 0;
        for (; next < records.size() || now < latest + 2 * 86400; ++steps) {
            const std::size_t take =
                std::min<std::size_t>(random.below(120), records.size() - next);
            history.add({records.begin() + static_cast<std::ptrdiff_t>(next),
                         records.begin() + static_cast<std::ptrdiff_t>(next + take)});
            next += take;
            if (random.below(6) == 0 && !history.entries().empty()) {
                SessionID gone = history.entries()[random.below(history.entries().size())].session;
                history.removeIf([&](const UsageEntry& entry) { return entry.session == gone; });
                ++withdrawals;
            }
            now += random.below(40) == 0 ? -3600.0 : static_cast<double>(random.below(2 * 3600));
            const Calendar& calendar = steps % 97 < 90 ? newYork : utc;
            const auto limits = limitsAt(steps / 7, now);

            const UsageSnapshot kept = history.snapshot(tool, limits, now, calendar);
            const UsageSnapshot rebuilt =
                SnapshotBuilder::make(tool, history.entries(), limits, now, calendar);
            ASSERT_EQ(kept, rebuilt) << tool.rawValue() << " step " << steps << " now "
                                     << std::fixed << now << ": " << differences(kept, rebuilt);
            if (history.lastMade() == UsageHistory::Made::incrementally)
                ++incremental;
        }
        EXPECT_GE(withdrawals, 3) << tool.rawValue() << " in " << steps << " steps";
        // Most steps must really have been made incrementally, not by the fall-backs.
        EXPECT_GT(incremental, steps * 8 / 10)
            << tool.rawValue() << ": " << incremental << " of " << steps;
    }
}

// Where the order-free sums would not be what the builder's saturating pass gives, the
// snapshot is built from all entries, and still equals the rebuild.
TEST(UsageHistory, FallsBackToTheFullRuleWhereSumsCannotBeKept) {
    const double now = 1768392000;
    const Calendar utc = Calendar::utc();
    struct Case {
        const char* name;
        std::vector<UsageEntry> entries;
    };
    const Case cases[] = {
        {"negative count",
         {UsageEntry{now - 10, "a", 5, 0, 0}, UsageEntry{now - 5, "a", -7, 0, 0}}},
        {"sum overflows",
         {UsageEntry{now - 10, "a", std::numeric_limits<std::int64_t>::max(), 0, 0},
          UsageEntry{now - 5, "b", 9, 0, 0}}},
    };
    for (const auto& c : cases) {
        UsageHistory history;
        history.add({c.entries.front()});
        history.snapshot(ToolID::claudeCode, std::nullopt, now, utc);
        history.add({c.entries.begin() + 1, c.entries.end()});
        EXPECT_EQ(
            history.snapshot(ToolID::claudeCode, std::nullopt, now, utc),
            SnapshotBuilder::make(ToolID::claudeCode, history.entries(), std::nullopt, now, utc))
            << c.name;
        EXPECT_EQ(history.lastMade(), UsageHistory::Made::byTheFullRule) << c.name;
    }
}

// The history store looks only at the sessions a history says were touched.
TEST(UsageHistory, TellsTheSessionsTouchedSinceItWasLastAsked) {
    auto sorted = [](std::optional<std::vector<SessionID>> sessions) {
        std::vector<std::string> texts;
        if (!sessions)
            return std::optional<std::vector<std::string>>();
        for (SessionID session : *sessions)
            texts.emplace_back(session.text());
        std::sort(texts.begin(), texts.end());
        return std::optional(texts);
    };
    using Texts = std::vector<std::string>;
    UsageHistory history;
    EXPECT_EQ(sorted(history.takeTouched()), std::nullopt) << "at first every session is new";
    history.add(
        {UsageEntry{3, "a", 1, 0, 0}, UsageEntry{1, "b", 1, 0, 0}, UsageEntry{2, "a", 1, 0, 0}});
    EXPECT_EQ(sorted(history.takeTouched()), (Texts{"a", "b"}));
    EXPECT_EQ(sorted(history.takeTouched()), Texts{});
    history.removeIf([](const UsageEntry& entry) { return entry.session == "b"; });
    history.removeIf([](const UsageEntry&) { return false; });
    history.touch("c");
    EXPECT_EQ(sorted(history.takeTouched()), (Texts{"b", "c"}));

    std::vector<UsageEntry> many;
    for (int n = 0; n < 5000; ++n)
        many.push_back(UsageEntry{10.0 + n, "many-" + std::to_string(n), 1, 0, 0});
    history.add(std::move(many));
    EXPECT_EQ(sorted(history.takeTouched()), std::nullopt) << "too many to list";
    EXPECT_EQ(sorted(history.takeTouched()), Texts{});
    history.touchAll();
    EXPECT_EQ(sorted(history.takeTouched()), std::nullopt);
}

}  // namespace
}  // namespace kelvara
