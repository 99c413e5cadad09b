/*
 * Checks the value types behind the usage figures: snapshots, interned session names, sets of
 * sessions, packed usage entries and the history of rate limits. The session tests build on one
 * another: equal texts must give one number and one stored text, also when several threads intern
 * at once, and the set then holds and lists sessions by that number. The entry tests push counts
 * across the limits of the packed form and read them back unchanged. The rate-limit test notes
 * reports out of order and asks which one was in force at a given moment.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RateLimitHistory.hpp"
#include "Usage.hpp"

namespace kelvara {
namespace {

TEST(UsageSnapshot, InitialValuesAndEquality) {
    UsageSnapshot a(ToolID::codex);
    EXPECT_EQ(a.windowResetsIn, -1);
    EXPECT_EQ(a.weekResetsIn, -1);
    EXPECT_FALSE(a.windowUsedPercent);
    EXPECT_FALSE(a.weekUsedPercent);
    EXPECT_FALSE(a.lastActivity);
    EXPECT_EQ(a.days, (std::array<std::int64_t, 7>{0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(a.busiestDay, "");
    EXPECT_EQ(a.since, "");
    EXPECT_EQ(a.tool, ToolID::codex);

    EXPECT_EQ(a, UsageSnapshot(ToolID::codex));
    EXPECT_NE(a, UsageSnapshot(ToolID::claudeCode));

    UsageSnapshot oneDay = a;
    oneDay.days[3] = 1;
    EXPECT_NE(a, oneDay);
    // A used share of zero is a known value and must not compare equal to an absent one.
    UsageSnapshot zeroPercent = a;
    zeroPercent.windowUsedPercent = 0;
    EXPECT_NE(a, zeroPercent);
}

TEST(SessionID, EqualTextsAreEqualAndShareStorage) {
    // Put together at run time, so the text lives in a buffer of its own; equal data pointers
    // below can then come only from shared storage.
    std::string built = std::string("sess") + "ion-1";
    SessionID a("session-1");
    SessionID b(built);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.text().data(), b.text().data());
    EXPECT_NE(a, SessionID("session-2"));
    EXPECT_EQ(SessionID(), SessionID(""));
    UsageEntry x{1, "s", 1, 2, 3};
    UsageEntry y{1, std::string("s"), 1, 2, 3};
    EXPECT_EQ(x, y);
    // Only the cache read changes, from 3 to 4, and that alone must make the entries differ.
    y.setCounts(1, 2, 4);
    EXPECT_NE(x, y);
}

TEST(RateLimitHistory, AnswersAsOfNowAndForgetsOnlyWhatCanNoLongerBeInForce) {
    // The limit resets at 1e10, far beyond each moment asked about below, so only the observation
    // time decides which report is in force.
    auto report = [](double time, double used) {
        return RateLimits{RateLimit{used, 18000, 1e10}, std::nullopt, time};
    };
    // Gives -1 where no report is in force, a value none of the reports uses. The primary limit is
    // read unchecked because report() sets it each time.
    auto used = [](const RateLimitHistory& history, double now) {
        auto found = history.asOf(now);
        return found ? found->primary->usedPercent : -1.0;
    };
    RateLimitHistory history;
    history.note(report(100, 1));
    history.note(report(5000, 99));  // dated ahead
    history.note(report(300, 3));
    history.note(report(200, 2));   // read later, observed earlier
    history.note(report(300, 33));  // same time: the one noted last
    // The earliest report is of time 100, so at 50 there is none. At 250 the one of 200 counts,
    // though it was noted after the one of 300. At 400 the later of the two noted for 300 wins,
    // and the one dated 5000 is still ahead.
    EXPECT_EQ(used(history, 50), -1);
    EXPECT_EQ(used(history, 250), 2);
    EXPECT_EQ(used(history, 400), 33);

    // Cycle after cycle the reports that can no longer be in force are dropped.
    for (int cycle = 1; cycle <= 100; ++cycle) {
        history.note(report(400 + cycle, cycle));
        EXPECT_EQ(used(history, 400 + cycle), cycle);
    }
    // The report of 500 is in force and the one dated 5000 may still come into force, so those two
    // have to stay; the bound leaves room for one more.
    EXPECT_LE(history.size(), 3u);
    history.note(report(450, 7));  // older than the one in force: changes nothing
    EXPECT_EQ(used(history, 600), 100);
    // The report dated ahead comes into force at its own time, which shows that the dropping above
    // did not take it.
    EXPECT_EQ(used(history, 5000), 99);

    // A first read notes a report per turn of every log; once asked, the room goes back.
    RateLimitHistory read;
    for (int turn = 0; turn < 100'000; ++turn)
        read.note(report(turn, turn % 100));
    // The last turn is 99,999, whose used share is 99,999 % 100 = 99. Asking at 1e6 puts all the
    // earlier reports out of force, which lets their storage shrink.
    EXPECT_EQ(used(read, 1e6), 99);
    EXPECT_LE(read.capacity(), 64u);
}

TEST(SessionID, ThreadsInterningAtOnceAgreeOnEveryNumber) {
    // Enough texts to fill several of the table's blocks while others read them.
    constexpr int threads = 4, texts = 3000;
    // Sized before the threads start, so the outer vector never moves; each thread appends to its
    // own inner list and the lists need no lock.
    std::vector<std::vector<SessionID>> seen(threads);
    {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&seen, t] {
                // Thread 0 steps by 1 and thread 3 by 7, which shares no factor with 3,000, so
                // each of them meets all the texts. Steps 3 and 5 divide 3,000, so threads 1 and 2
                // come back to a part of them: thread 1 starts 7, 10, 13 and repeats after 1,000
                // steps.
                for (int i = 0; i < texts; ++i) {
                    // Each thread goes through the texts in its own order.
                    const int n = (i * (2 * t + 1) + t * 7) % texts;
                    seen[static_cast<std::size_t>(t)].push_back(
                        SessionID("interned-" + std::to_string(n)));
                    // Read back at once, while other threads may still be adding texts, so that
                    // looking up runs alongside interning.
                    if (seen[static_cast<std::size_t>(t)].back().text() !=
                        "interned-" + std::to_string(n))
                        ADD_FAILURE() << "text of " << n;
                }
            });
        }
        for (auto& worker : workers)
            worker.join();
    }
    std::map<std::string, std::uint32_t> numbers;
    for (const auto& list : seen) {
        for (SessionID session : list) {
            // emplace leaves an entry that is already there alone, so `at` holds the number first
            // seen for the text, and each later sighting is compared with it.
            auto [at, added] = numbers.emplace(session.text(), session.number());
            EXPECT_EQ(at->second, session.number()) << session.text();
        }
    }
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(texts));
    std::set<std::uint32_t> distinct;
    for (const auto& [text, number] : numbers)
        distinct.insert(number);
    // As many numbers as texts: no two texts were given the same number.
    EXPECT_EQ(distinct.size(), numbers.size());
}

TEST(SessionSet, HoldsEachSessionOnceAndListsThemByNumber) {
    std::vector<SessionID> made;
    for (int n = 0; n < 200; ++n)
        made.push_back(SessionID("set-" + std::to_string(n)));
    SessionSet set;
    EXPECT_FALSE(set.contains(made[0]));
    EXPECT_TRUE(set.insert(made[150]));
    EXPECT_TRUE(set.insert(SessionID()));  // number 0
    EXPECT_TRUE(set.insert(made[3]));
    // A new id built from the same text is the same member, so nothing is added and the size stays
    // 3.
    EXPECT_FALSE(set.insert(SessionID("set-150")));
    EXPECT_EQ(set.size(), 3u);
    EXPECT_TRUE(set.contains(made[3]));
    EXPECT_FALSE(set.contains(made[4]));
    EXPECT_FALSE(set.contains(made[199]));
    // They went in as 150, the empty one, 3, and come out by number. The texts were interned in
    // rising order, so made[3] comes before made[150].
    EXPECT_EQ(set.sessions(), (std::vector<SessionID>{SessionID(), made[3], made[150]}));
    set.erase(made[3]);
    set.erase(made[4]);    // not there
    set.erase(made[199]);  // beyond any it held
    // Of the three erased, one was a member, so 3 becomes 2; erasing an absent session changes
    // nothing.
    EXPECT_EQ(set.size(), 2u);
    EXPECT_FALSE(set.contains(made[3]));
    set.clear();
    EXPECT_EQ(set.size(), 0u);
    EXPECT_FALSE(set.contains(made[150]));
    EXPECT_TRUE(set.sessions().empty());
}

TEST(UsageEntry, KeepsEveryCountExactInItsBudget) {
    // Histories reach millions of entries: time, session number, the model and project's
    // number and five counts of 25 bits.
    EXPECT_LE(sizeof(UsageEntry), 32u);
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // Each row is total, output and cache read. The rows go to both sides of 2^32 = 4,294,967,296
    // for each of them, and on to negative values and the ends of the 64-bit range.
    const std::array<std::int64_t, 3> cases[] = {
        {0, 0, 0},
        {4'294'967'294, 4'294'967'295, 4'294'967'295},  // the largest kept in the entry
        {4'294'967'295, 0, 0},                          // the total's mark itself
        {4'294'967'296, 1, 2},
        {5, 4'294'967'296, 0},
        {5, 0, 4'294'967'296},
        {max, max, max},
        {-1, 0, 0},
        {1, -2, min},
    };
    for (const auto& [total, output, cacheRead] : cases) {
        const UsageEntry entry(7.5, "wide", total, output, cacheRead);
        EXPECT_EQ(entry.total(), total);
        EXPECT_EQ(entry.output(), output);
        EXPECT_EQ(entry.cacheRead(), cacheRead);
        EXPECT_EQ(entry, UsageEntry(7.5, "wide", total, output, cacheRead));
        // The other entry must differ in its cache read alone; the choice between 3 and 4 keeps
        // that true for a row whose own value is 3.
        EXPECT_NE(entry, UsageEntry(7.5, "wide", total, output, cacheRead == 3 ? 4 : 3));
        EXPECT_EQ(entry.time, 7.5);
        EXPECT_EQ(entry.session, "wide");
    }
    // An entry whose counts change between fitting and not keeps the last ones.
    UsageEntry entry(1, "s", max, 0, 0);
    // Going from counts too large to pack to small ones must leave no trace: the entry equals one
    // that never held large counts.
    entry.setCounts(1, 2, 3);
    EXPECT_EQ(entry, UsageEntry(1, "s", 1, 2, 3));
    entry.setCounts(1, max, 3);
    EXPECT_EQ(entry.output(), max);
    EXPECT_EQ(entry.total(), 1);
}

TEST(UsageEntry, KeepsEachKindItsModelAndItsProject) {
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // The fields run input, two kinds of cache write, cache read, output. 33,554,431 is 2^25 - 1,
    // the most that 25 bits hold, so 33,554,432 in one field is the first value past the packed
    // form; a negative count does not fit it either.
    const TokenCounts cases[] = {
        {},
        {3, 11'167, 0, 12'610, 278},
        {33'554'431, 33'554'431, 33'554'431, 33'554'431, 33'554'431},  // the largest packed
        {0, 0, 33'554'432, 0, 0},
        {1, 2, 3, 4, -5},
        {max, 1, 0, 0, 0},  // the total saturates
    };
    for (const TokenCounts& counts : cases) {
        const UsageEntry entry(2.5, "kinds", counts, "claude-sonnet-4-5", "/src/app");
        EXPECT_EQ(entry.counts(), counts);
        EXPECT_EQ(entry.total(), counts.total());
        EXPECT_EQ(entry.requestPrompt(), counts.prompt());
        EXPECT_EQ(entry.model(), "claude-sonnet-4-5");
        EXPECT_EQ(entry.project(), "/src/app");
        EXPECT_EQ(entry, UsageEntry(2.5, "kinds", counts, "claude-sonnet-4-5", "/src/app"));
        EXPECT_NE(entry, UsageEntry(2.5, "kinds", counts, "claude-sonnet-4-5", "/src/other"));
    }
    EXPECT_EQ((TokenCounts{1, 2, 3, 4, 5}).total(), 15);
    // The prompt is all but the output: 1 + 2 + 3 + 4 = 10.
    EXPECT_EQ((TokenCounts{1, 2, 3, 4, 5}).prompt(), 10);

    // Nothing named: neither is known, and an entry of the legacy shape is all input.
    const UsageEntry legacy(1, "s", 100, 30, 50);
    EXPECT_FALSE(legacy.model().isKnown());
    EXPECT_EQ(legacy.project().text(), "");
    // The input is what remains of the total: 100 - 30 output - 50 cache read = 20.
    EXPECT_EQ(legacy.counts(), (TokenCounts{20, 0, 0, 50, 30}));
    // Only one of them named.
    const UsageEntry folderOnly(1, "s", TokenCounts{1, 0, 0, 0, 0}, {}, "/src/app");
    EXPECT_FALSE(folderOnly.model().isKnown());
    EXPECT_EQ(folderOnly.project(), "/src/app");
    EXPECT_EQ(ModelID("gpt-5").number(), ModelID(std::string("gpt-5")).number());
    EXPECT_EQ(ModelID(""), ModelID());
}

TEST(UsageEntry, AnOutputOnlyRecordCarriesItsRequestsInput) {
    // 211,000 fits in 25 bits and 40,000,000 is beyond their 33,554,431, so the prompt is tried on
    // both sides of the packed size.
    for (std::int64_t prompt : {std::int64_t{211'000}, std::int64_t{40'000'000}}) {
        UsageEntry later(1, "s", TokenCounts{0, 0, 0, 0, 500}, "claude-sonnet-4-5");
        later.setRequestPrompt(prompt);
        EXPECT_EQ(later.requestPrompt(), prompt);
        // The prompt set on the entry describes the request and is not usage of this record:
        // counts and total stay at the 500 of output.
        EXPECT_EQ(later.counts(), (TokenCounts{0, 0, 0, 0, 500}));
        EXPECT_EQ(later.total(), 500);
        EXPECT_EQ(later.model(), "claude-sonnet-4-5");
    }
    // A record with input of its own is its request's measure.
    UsageEntry own(1, "s", TokenCounts{10, 0, 0, 0, 500});
    own.setRequestPrompt(211'000);
    // Its own input of 10 stands, and the 211,000 set afterwards is not taken.
    EXPECT_EQ(own.requestPrompt(), 10);
}

}  // namespace
}  // namespace kelvara
