/*
 * Checks how merge adds a batch of usage entries to a history that is kept in order of time. Small
 * tables of times cover appending, sorting in, and empty or unordered input, and session names
 * then show which of two entries with an equal time comes first. A second test grows a large
 * history one entry at a time and watches the vector's capacity, since the result must stay
 * ordered without holding much spare room.
 */
#include <gtest/gtest.h>

#include <vector>

#include "UsageSource.hpp"

namespace kelvara {
namespace {

std::vector<double> times(const std::vector<UsageEntry>& entries) {
    std::vector<double> out;
    for (const auto& e : entries)
        out.push_back(e.time);
    return out;
}

std::vector<UsageEntry> at(std::initializer_list<double> ts, const char* session = "s") {
    std::vector<UsageEntry> out;
    for (double t : ts)
        out.push_back(UsageEntry{t, session, 1, 0, 0});
    return out;
}

TEST(Merge, KeepsHistorySortedAndStable) {
    struct Case {
        const char* name;
        std::vector<double> history;
        std::vector<double> batch;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {"later batch appends", {1, 3}, {5, 7}, {1, 3, 5, 7}},
        {"earlier entry sorts in", {1, 3}, {2}, {1, 2, 3}},
        {"unordered batch", {1}, {9, 4}, {1, 4, 9}},
        {"unordered batch into empty", {}, {8, 6}, {6, 8}},
        {"empty batch", {1, 3}, {}, {1, 3}},
        {"equal time continues in order", {3}, {3, 4}, {3, 3, 4}},
    };
    for (const auto& c : cases) {
        std::vector<UsageEntry> history;
        for (double t : c.history)
            history.push_back(UsageEntry{t, "old", 1, 0, 0});
        std::vector<UsageEntry> batch;
        for (double t : c.batch)
            batch.push_back(UsageEntry{t, "new", 1, 0, 0});
        merge(history, batch);
        EXPECT_EQ(times(history), c.expected) << c.name;
    }

    // An entry with an equal time goes after the one already there, also when sorting.
    std::vector<UsageEntry> history = {UsageEntry{3, "A", 1, 0, 0}};
    merge(history, {UsageEntry{3, "B", 1, 0, 0}});
    EXPECT_EQ(history[1].session, "B");
    std::vector<UsageEntry> unsorted = {UsageEntry{3, "A", 1, 0, 0}, UsageEntry{5, "A", 1, 0, 0}};
    // The batch is unordered and reaches back before the history's end, so the whole needs
    // ordering: 3A, 5A with 3B, 1B gives 1B, 3A, 3B, 5A.
    merge(unsorted, {UsageEntry{3, "B", 1, 0, 0}, UsageEntry{1, "B", 1, 0, 0}});
    EXPECT_EQ(times(unsorted), (std::vector<double>{1, 3, 3, 5}));
    EXPECT_EQ(unsorted[1].session, "A");
    EXPECT_EQ(unsorted[2].session, "B");
}

// Histories hold hundreds of thousands of entries and then grow a few at a time: their
// vector must not keep as much unused room again.
TEST(Merge, AGrowingHistoryKeepsLittleUnusedRoom) {
    std::vector<UsageEntry> history;
    std::vector<UsageEntry> first;
    for (int i = 0; i < 100'000; ++i)
        first.push_back(UsageEntry{static_cast<double>(i), "s", 1, 0, 0});
    merge(history, std::move(first));
    EXPECT_EQ(history.capacity(), history.size()) << "a first read fills it exactly";
    for (int i = 0; i < 30'000; ++i) {
        // Times from 1e6 on lie after the first read's last, 99,999, so each of these merges adds
        // at the end.
        merge(history, {UsageEntry{1e6 + i, "s", 1, 0, 0}});
        // At 100,001 entries the bound is 100,001 + 12,500 + 1 = 112,502, which a vector doubling
        // from 100,000 to 200,000 would break.
        ASSERT_LE(history.capacity(), history.size() + history.size() / 8 + 1);
    }
    // One entry belongs near the front and one at the end: 0.5 lands between 0 and 1, at index 1.
    merge(history, at({0.5, 2e6}));
    EXPECT_EQ(history.size(), 130'002u);
    EXPECT_EQ(history[1].time, 0.5);
}

}  // namespace
}  // namespace kelvara
