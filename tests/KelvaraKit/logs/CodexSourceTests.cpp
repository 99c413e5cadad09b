/*
 * Checks how CodexSource turns Codex rollout logs into usage entries and rate limits. The small
 * string builders nest: usage figures go into totals, totals and limits go into a token-count
 * event, and events joined end to end make a rollout in a temporary tree. A source opened on that
 * tree is refreshed, and its entries, per-file totals and limits are compared with figures worked
 * out by hand. Entries are gains between running totals, so the order of lines matters, and
 * several tests change the files between refreshes to see what the source remembers and what it
 * takes back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "CodexSource.hpp"
#include "TemporaryFolder.hpp"

namespace kelvara {
namespace {

using test::TemporaryFolder;
using Entries = std::vector<UsageEntry>;

constexpr double t0 = 1748779200;  // 2025-06-01T12:00:00Z
// Later than the events of the tests that use it, so their reports are already in force. It is
// also past the reset at 1748790000, which is t0 + 10800, and the recorded percentage is still
// expected: limits() hands back a lapsed window as it was reported.
constexpr double later = t0 + 86400;
const std::string uuid = "019aad50-a7e6-7422-b7a8-0b384290624f";
// The stem must end in the 36-character id, because the session name is cut from its end. The
// active and archived paths share this name, which is what makes them two copies of one rollout.
const std::string fileName = "rollout-2025-06-01T12-00-00-" + uuid + ".jsonl";
const std::string active = ".codex/sessions/2025/06/01/" + fileName;
const std::string archived = ".codex/archived_sessions/" + fileName;

// Holds for 0 to 3599 seconds: the hour is fixed at 12, so 3600 would print as 12:60:00. For
// example, at(75) is 12:01:15, the same moment as t0 + 75.
std::string at(int seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "2025-06-01T12:%02d:%02dZ", seconds / 60, seconds % 60);
    return text;
}

// Input is derived from the other two figures, so `total` must not be less than `output`. Cached
// tokens are a part of the input, not an addition: usage(100, 10, 50) has 90 input tokens, 50 of
// them cached, and 10 output.
std::string usage(long total, long output, long cached) {
    return "{\"input_tokens\":" + std::to_string(total - output) +
           ",\"cached_input_tokens\":" + std::to_string(cached) +
           ",\"output_tokens\":" + std::to_string(output) +
           ",\"reasoning_output_tokens\":0,\"total_tokens\":" + std::to_string(total) + "}";
}

// A token-count event; `info` and `limits` are inserted as JSON text.
std::string event(int seconds, const std::string& info, const std::string& limits = "null") {
    // The closing newline ends the record, so events can be joined with + into a whole file, or
    // appended to one.
    return "{\"timestamp\":\"" + at(seconds) +
           "\",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"info\":" + info +
           ",\"rate_limits\":" + limits + "}}\n";
}

std::string totals(long total, long output, long cached) {
    return "{\"total_token_usage\":" + usage(total, output, cached) + "}";
}

// Carries both the running totals and the event's own usage. The own usage matters when there is
// no baseline to subtract from, or when the totals have fallen.
std::string totalsAndLast(long total, long output, long cached, const std::string& last) {
    return "{\"total_token_usage\":" + usage(total, output, cached) +
           ",\"last_token_usage\":" + last + ",\"model_context_window\":258400}";
}

// The length is written in minutes but expected back in seconds: 300 becomes 18000 and 10080
// becomes 604800.
std::string window(double used, long minutes, long resetsAt) {
    return "{\"used_percent\":" + std::to_string(used) +
           ",\"window_minutes\":" + std::to_string(minutes) +
           ",\"resets_at\":" + std::to_string(resetsAt) + "}";
}

// Both arguments are JSON text, so a missing window is passed as the word null.
std::string limits(const std::string& primary, const std::string& secondary) {
    return "{\"primary\":" + primary + ",\"secondary\":" + secondary +
           ",\"credits\":{\"has_credits\":false,\"unlimited\":false,\"balance\":\"0\"}}";
}

CodexSource sourceIn(const TemporaryFolder& tree) {
    return CodexSource(CodexSource::defaultRoots(tree.root()));
}

// The entries in the figures the counting rules are about: total, output and cache reads
// (the kinds, model and project are tested on their own).
Entries refreshed(CodexSource& source) {
    // Copies the complete list after the refresh, not just what the refresh added, so a test also
    // notices entries that should have gone. Leaving out model, project and cache writes lets the
    // result equal entries built from five values.
    source.refresh();
    Entries figures;
    for (const UsageEntry& entry : source.entries())
        figures.emplace_back(entry.time, entry.session, entry.total(), entry.output(),
                             entry.cacheRead());
    return figures;
}

// A context line applies to the events after it, up to the next context. The two events therefore
// get different models and folders although they share one file and one run of totals.
TEST(CodexSource, EntriesTakeTheTurnContextsModelAndFolder) {
    TemporaryFolder tree;
    const std::string meta =
        R"({"timestamp":"2025-06-01T12:00:00Z","type":"session_meta","payload":{"id":")" + uuid +
        R"(","cwd":"/home/me/app","model_provider":"openai"}})"
        "\n";
    auto context = [](const std::string& model, const std::string& cwd) {
        return R"({"timestamp":"2025-06-01T12:00:01Z","type":"turn_context","payload":{"cwd":")" +
               cwd + R"(","approval_policy":"on-request","model":")" + model +
               R"("}})"
               "\n";
    };
    // 10,000 input of which 8,000 cached, 1,500 output of which 1,000 reasoning.
    const std::string first =
        R"({"total_token_usage":{"input_tokens":10000,"cached_input_tokens":8000,"output_tokens":1500,"reasoning_output_tokens":1000,"total_tokens":11500}})";
    // Running totals again, so the entry is the gain over the first event: 10,000 input, of which
    // 9,000 were read from the cache and 500 written to it, leaving 500 plain input, plus 100
    // output. That makes 10,100. Reasoning tokens are already inside the output and are not added
    // again.
    const std::string second =
        R"({"total_token_usage":{"input_tokens":20000,"cached_input_tokens":17000,"cache_write_input_tokens":500,"output_tokens":1600,"reasoning_output_tokens":1000,"total_tokens":21600}})";
    tree.write(active, meta + context("gpt-5.1-codex-max", "/home/me/app") + event(2, first) +
                           context("gpt-5", "/home/me/app/sub") + event(3, second));
    CodexSource source = sourceIn(tree);
    source.refresh();
    const auto& entries = source.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].counts(), (TokenCounts{2'000, 0, 0, 8'000, 1'500}));
    EXPECT_EQ(entries[0].model(), "gpt-5.1-codex-max");
    EXPECT_EQ(entries[0].project(), "/home/me/app");
    EXPECT_EQ(entries[1].counts(), (TokenCounts{500, 500, 0, 9'000, 100}));
    EXPECT_EQ(entries[1].model(), "gpt-5");
    EXPECT_EQ(entries[1].project(), "/home/me/app/sub");
    EXPECT_EQ(entries[1].total(), 10'100);
}

// The rule under test: an entry is the rise of the totals since the file's previous event. A first
// event counts its own usage if it has one, otherwise its totals. When the total falls, the
// event's own usage counts if present, and the lower totals become the baseline either way.
TEST(CodexSource, EachEventCountsWhatTheRunningTotalsGained) {
    struct Case {
        const char* name;
        std::string lines;
        Entries expected;
    };
    // Some of the sums: totals of 100, 100 and 250 give 100, nothing, then 150. The fork's second
    // event gives 18000 - 14480 = 3520, so the 14480 is a baseline though just 3962 of it was
    // counted. Own usage is capped figure by figure: totals 300, 30, 100 with own usage 422, 50,
    // 90 give 300, 30, 90. A fall from 500 to 120 without own usage adds no entry, but the next
    // 130 is measured from 120 and adds 10.
    const Case cases[] = {
        {"totals 100, 100, 250",
         event(0, totals(100, 10, 50)) + event(1, totals(100, 10, 50)) +
             event(2, totals(250, 30, 80)),
         {{t0, uuid, 100, 10, 50}, {t0 + 2, uuid, 150, 20, 30}}},
        {"totals fall, the event's own usage counts and is the new baseline",
         event(0, totals(500, 50, 100)) + event(1, totalsAndLast(120, 20, 60, usage(120, 20, 60))) +
             event(2, totals(150, 25, 60)),
         {{t0, uuid, 500, 50, 100}, {t0 + 1, uuid, 120, 20, 60}, {t0 + 2, uuid, 30, 5, 0}}},
        {"a fork's file starts from its parent's totals: its first event counts its own usage",
         event(0, totalsAndLast(14480, 370, 10240, usage(3962, 118, 4096))) +
             event(1, totalsAndLast(18000, 400, 11000, usage(3520, 30, 760))),
         {{t0, uuid, 3962, 118, 4096}, {t0 + 1, uuid, 3520, 30, 760}}},
        {"a first event whose own usage is its totals",
         event(0, totalsAndLast(300, 30, 100, usage(300, 30, 100))),
         {{t0, uuid, 300, 30, 100}}},
        {"a first event whose own usage is more than its totals adds only its totals",
         event(0, totalsAndLast(300, 30, 100, usage(422, 50, 90))) +
             event(1, totalsAndLast(400, 40, 100, usage(100, 10, 0))),
         {{t0, uuid, 300, 30, 90}, {t0 + 1, uuid, 100, 10, 0}}},
        {"totals fall below the event's own usage: the new count adds only its totals",
         event(0, totals(500, 50, 100)) + event(1, totalsAndLast(120, 20, 60, usage(200, 30, 70))),
         {{t0, uuid, 500, 50, 100}, {t0 + 1, uuid, 120, 20, 60}}},
        {"totals fall without the event's own usage",
         event(0, totals(500, 50, 100)) + event(1, totals(120, 20, 60)) +
             event(2, totals(130, 20, 60)),
         {{t0, uuid, 500, 50, 100}, {t0 + 2, uuid, 10, 0, 0}}},
        {"output and cached going down count as 0",
         event(0, totals(100, 40, 50)) + event(1, totals(200, 30, 20)),
         {{t0, uuid, 100, 40, 50}, {t0 + 1, uuid, 100, 0, 0}}},
        {"no token information",
         event(0, "null") + event(1, "{}") + event(2, "{\"total_token_usage\":null}"),
         {}},
        {"not a token count",
         "{\"timestamp\":\"2025-06-01T12:00:00Z\",\"type\":\"event_msg\",\"payload\":{\"type\":"
         "\"agent_message\",\"token_count\":1,\"info\":" +
             totals(100, 1, 1) + "}}\n",
         {}},
        {"unparsable time stamp",
         "{\"timestamp\":\"2025-06-01 12:00:00\",\"type\":\"event_msg\",\"payload\":{\"type\":"
         "\"token_count\",\"info\":" +
             totals(100, 1, 1) + "}}\n",
         {}},
        {"malformed lines",
         event(0, totals(100, 1, 1)).substr(0, 120) + "\n" + "{\"token_count\"\xff}\n",
         {}},
    };
    // A new folder and source per case, because the baseline is kept between reads and would carry
    // over into the next case's file of the same name.
    for (const auto& c : cases) {
        TemporaryFolder tree;
        tree.write(active, c.lines);
        auto source = sourceIn(tree);
        EXPECT_EQ(refreshed(source), c.expected) << c.name;
    }
}

// A report replaces the previous one whole, with no merging per window: when the newer report has
// just a primary window, the older week disappears. Reports with no usable window leave the stored
// one and its time alone.
TEST(CodexSource, KeepsTheNewestRateLimits) {
    const long resets = 1748790000;
    RateLimit fiveHours{12.5, 18000, resets};
    RateLimit week{40, 604800, resets + 86400};
    struct Case {
        const char* name;
        std::string lines;
        std::optional<RateLimits> expected;
    };
    // A window's place follows its length only when it stands alone: 10080 minutes as the sole
    // primary moves to the secondary place, while 1440 minutes stays primary, and a weekly primary
    // with a secondary beside it stays where it is. A window lacking a numeric field is dropped by
    // itself and the other one kept; if none is left, there are no limits.
    const Case cases[] = {
        {"both windows, from an event without token information",
         event(3, "null", limits(window(12.5, 300, resets), window(40, 10080, resets + 86400))),
         RateLimits{fiveHours, week, t0 + 3}},
        {"only a primary window", event(3, "null", limits(window(12.5, 300, resets), "null")),
         RateLimits{fiveHours, std::nullopt, t0 + 3}},
        // Plans with only a weekly window report it as the primary one.
        {"a weekly window reported as the primary one",
         event(3, "null", limits(window(40, 10080, resets + 86400), "null")),
         RateLimits{std::nullopt, week, t0 + 3}},
        {"a day-long primary window stays the short one",
         event(3, "null", limits(window(12.5, 1440, resets), "null")),
         RateLimits{RateLimit{12.5, 86400, resets}, std::nullopt, t0 + 3}},
        {"a weekly primary beside a secondary stays primary",
         event(3, "null", limits(window(40, 10080, resets), window(40, 10080, resets + 86400))),
         RateLimits{RateLimit{40, 604800, resets}, week, t0 + 3}},
        {"a window without resets_at is absent",
         event(3, "null",
               "{\"primary\":{\"used_percent\":1,\"window_minutes\":300,\"resets_in_seconds\":60},"
               "\"secondary\":null}"),
         std::nullopt},
        {"empty and null limits change nothing",
         event(1, "null", limits(window(12.5, 300, resets), "null")) + event(2, "null", "{}") +
             event(3, "null", "null"),
         RateLimits{fiveHours, std::nullopt, t0 + 1}},
        {"a window with a string where a number belongs is absent",
         event(3, "null",
               limits("{\"used_percent\":\"5\",\"window_minutes\":300,\"resets_at\":1}",
                      window(40, 10080, resets + 86400))),
         RateLimits{std::nullopt, week, t0 + 3}},
        {"the newest replaces an older one whole",
         event(1, "null", limits(window(1, 300, resets), window(2, 10080, resets))) +
             event(2, "null", limits(window(12.5, 300, resets), "null")),
         RateLimits{fiveHours, std::nullopt, t0 + 2}},
    };
    for (const auto& c : cases) {
        TemporaryFolder tree;
        tree.write(active, c.lines);
        auto source = sourceIn(tree);
        source.refresh();
        EXPECT_EQ(source.limits(later), c.expected) << c.name;
        // These events have null token information, so limits must be read from them without
        // creating a usage entry.
        EXPECT_TRUE(source.entries().empty()) << c.name;
    }

    // An older observation from a file read later does not replace a newer one.
    TemporaryFolder tree;
    // The first file is read in a refresh of its own, so the reading order is certain. The second
    // has another name, so it is not a copy of the first, and its report from second 1 must lose
    // to the one from second 9.
    tree.write(active, event(9, "null", limits(window(12.5, 300, resets), "null")));
    auto source = sourceIn(tree);
    source.refresh();
    tree.write(".codex/archived_sessions/rollout-old.jsonl",
               event(1, "null", limits(window(99, 300, resets), "null")));
    source.refresh();
    EXPECT_EQ(source.limits(later), (RateLimits{fiveHours, std::nullopt, t0 + 9}));
}

// limits(now) answers with the newest report dated no later than `now`. A report from a clock set
// ahead is kept for its date and must not hide the reports of the present.
TEST(CodexSource, LimitsReportedAheadOfNowWaitForTheirTime) {
    const long resets = 1748790000;
    auto report = [&](int seconds, double used) {
        return event(seconds, "null", limits(window(used, 300, resets), "null"));
    };
    std::string ahead = report(0, 99);
    const std::string year2030 = "2030-01-01T00:00:00Z";
    // Only the time stamp changes; the line stays first in the file, which shows that dates decide
    // and not the order of reading.
    ahead.replace(ahead.find(at(0)), at(0).size(), year2030);
    const double at2030 = 1893456000;

    TemporaryFolder tree;
    tree.write(active, ahead + report(1, 10) + report(2, 20));
    auto source = sourceIn(tree);
    source.refresh();
    // -1 stands for no limits or no primary window; it cannot be mistaken for a percentage used in
    // the test.
    auto used = [&](double now) {
        auto found = source.limits(now);
        return found && found->primary ? found->primary->usedPercent : -1.0;
    };
    EXPECT_EQ(used(t0), -1);
    // Second 2's report has been read by now but is not yet in force at 1.5, so the source has to
    // keep the earlier report as well as the newest.
    EXPECT_EQ(used(t0 + 1.5), 10);
    EXPECT_EQ(used(t0 + 60), 20);
    EXPECT_EQ(source.limits(t0 + 60)->observedAt, t0 + 2);

    tree.append(active, report(3, 30));  // a later real report wins over the one dated 2030
    source.refresh();
    EXPECT_EQ(used(t0 + 120), 30);
    EXPECT_EQ(used(at2030 - 1), 30);
    EXPECT_EQ(used(at2030), 99);
}

TEST(CodexSource, ARewrittenFileForgetsItsSessionAndIsReadAgain) {
    TemporaryFolder tree;
    tree.write(active, event(0, totals(100, 10, 10)) + event(1, totals(300, 30, 30)));
    tree.write(".codex/sessions/2025/06/01/rollout-other.jsonl", event(2, totals(7, 1, 1)));
    auto source = sourceIn(tree);
    EXPECT_EQ(refreshed(source).size(), 3u);
    EXPECT_EQ(source.totals(fileName), (CodexSource::Totals{300, 30, 30}));

    // The old baseline must go along with the old entries. Measured against the remembered 300, a
    // total of 50 would be a fall without own usage and add nothing; read afresh, it counts in
    // full.
    tree.write(active, event(5, totals(50, 5, 5)));
    EXPECT_EQ(refreshed(source),
              (Entries{{t0 + 2, "rollout-other", 7, 1, 1}, {t0 + 5, uuid, 50, 5, 5}}));
    EXPECT_EQ(source.totals(fileName), (CodexSource::Totals{50, 5, 5}));
}

// Rewritten other than by an append, a rollout takes back what it added: the source then
// holds what a fresh read of the same files holds.
TEST(CodexSource, ARewrittenRolloutHoldsWhatAFreshReadHolds) {
    // Three ways a change can look harmless: new text of the same size in the same file, another
    // file of that size put in its place, and a longer file that could pass for an append although
    // its beginning differs.
    enum class How { inPlace, renamedOver, longer };
    for (How how : {How::inPlace, How::renamedOver, How::longer}) {
        TemporaryFolder tree;
        tree.write(active, event(0, totals(100, 10, 10)) + event(1, totals(300, 30, 30)));
        tree.write(".codex/sessions/2025/06/01/rollout-other.jsonl", event(2, totals(7, 1, 1)));
        auto source = sourceIn(tree);
        const Entries before = refreshed(source);
        // Same byte count as the first version, since only digits change (270 to 370 input, 300 to
        // 400 total), so the size alone does not give the rewrite away.
        const std::string same = event(0, totals(100, 10, 10)) + event(1, totals(400, 30, 30));
        switch (how) {
            case How::inPlace:
                tree.write(active, same);
                break;
            case How::renamedOver:
                std::filesystem::rename(tree.write("new.jsonl", same), tree.path(active));
                break;
            case How::longer:
                tree.write(active, event(0, totals(900, 10, 10)) + event(1, totals(950, 30, 30)) +
                                       event(2, totals(990, 30, 30)));
                break;
        }
        CodexSource fresh(CodexSource::defaultRoots(tree.root()), ReadMode::once);
        // Entries of the same time may lie in another order: it changes no figure.
        auto sorted = [](Entries entries) {
            std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
                return std::tuple(a.time, a.session.text(), a.total()) <
                       std::tuple(b.time, b.session.text(), b.total());
            });
            return entries;
        };
        const Entries expected = sorted(refreshed(fresh));
        // Makes sure the rewrite changes the figures at all; otherwise a source that ignored it
        // would pass the next check.
        EXPECT_NE(expected, sorted(before));
        EXPECT_EQ(sorted(refreshed(source)), expected) << static_cast<int>(how);
    }
}

TEST(CodexSource, AFileInBothFoldersCountsOnce) {
    TemporaryFolder tree;
    std::string lines = event(0, totals(100, 10, 10)) + event(1, totals(300, 30, 30));
    tree.write(active, lines);
    tree.write(archived, lines);
    auto source = sourceIn(tree);
    EXPECT_EQ(refreshed(source).size(), 2u);

    // Archiving moves the file: it keeps its place and only what was added counts.
    std::filesystem::remove(tree.path(active));
    // The baseline follows the file name into the other folder: 350 - 300 gives 50 and 35 - 30
    // gives 5. Without it the whole 350 would count again.
    tree.append(archived, event(2, totals(350, 35, 30)));
    EXPECT_EQ(refreshed(source).back(), (UsageEntry{t0 + 2, uuid, 50, 5, 0}));
    EXPECT_EQ(source.entries().size(), 3u);
}

// Archiving moves a rollout; a copy or a move cut short leaves it in both folders.
TEST(CodexSource, ARolloutInBothFoldersCountsOnceFromItsLongestCopy) {
    const std::string full = event(0, totals(2000, 20, 0)) + event(1, totals(4000, 40, 0)) +
                             event(2, totals(6000, 60, 0));
    const std::string cutShort = event(0, totals(2000, 20, 0));
    auto lifetime = [](const Entries& entries) {
        std::int64_t sum = 0;
        for (const auto& entry : entries)
            sum += entry.total();
        return sum;
    };
    // Run with the longer copy in each folder in turn, so that a fixed preference for one folder
    // fails. Counting both copies would give 8000, and counting the short one 2000.
    for (bool archiveIsLonger : {true, false}) {
        TemporaryFolder tree;
        tree.write(archiveIsLonger ? archived : active, full);
        tree.write(archiveIsLonger ? active : archived, cutShort);
        auto source = sourceIn(tree);
        EXPECT_EQ(lifetime(refreshed(source)), 6000) << archiveIsLonger;
        EXPECT_EQ(lifetime(refreshed(source)), 6000) << archiveIsLonger;  // no flip next cycle

        // The shorter copy shrinks: nothing changes. The longer grows: it counts.
        tree.write(archiveIsLonger ? active : archived, "");
        EXPECT_EQ(lifetime(refreshed(source)), 6000) << archiveIsLonger;
        // Continues from the longer copy's 6000, so the new event adds 500 as a fourth entry.
        tree.append(archiveIsLonger ? archived : active, event(3, totals(6500, 65, 0)));
        EXPECT_EQ(lifetime(refreshed(source)), 6500) << archiveIsLonger;
        EXPECT_EQ(source.entries().size(), 4u) << archiveIsLonger;
    }
}

// `kelvara-cli report` reads once: the same entries and limits, with nothing kept per file,
// and a second refresh that cannot count anything twice.
TEST(CodexSource, AReadOnceCountsAsAnyFirstReadAndKeepsNothingPerFile) {
    TemporaryFolder tree;
    // The added "-b" shifts the last 36 characters, so this rollout has a session name of its own.
    // Its entries are 50 and 30, which with 100 and 200 from the active file make the four
    // expected.
    const std::string other =
        ".codex/sessions/2025/06/02/rollout-2025-06-02T08-00-00-" + uuid + "-b.jsonl";
    tree.write(active,
               event(0, totals(100, 10, 10)) +
                   event(1, totals(300, 30, 30),
                         limits(window(12, 300, 1748790000), window(40, 10080, 1749000000))));
    tree.write(archived, event(0, totals(100, 10, 10)));  // a shorter copy: does not count
    tree.write(other, event(5, totals(50, 5, 0)) + event(6, totals(80, 8, 0)));
    auto incremental = sourceIn(tree);
    CodexSource once(CodexSource::defaultRoots(tree.root()), ReadMode::once);
    const Entries expected = refreshed(incremental);
    ASSERT_EQ(expected.size(), 4u);
    EXPECT_EQ(refreshed(once), expected);
    EXPECT_EQ(once.limits(later), incremental.limits(later));
    ASSERT_TRUE(once.limits(later).has_value());
    EXPECT_EQ(once.reader().files(), 0u);
    EXPECT_FALSE(once.totals(fileName).has_value());

    // The append is there to tell the modes apart: the incremental source gains a fifth entry of
    // 100, while the read-once source keeps its first result.
    tree.append(active, event(2, totals(400, 40, 30)));
    EXPECT_EQ(refreshed(incremental).size(), 5u);
    EXPECT_EQ(refreshed(once), expected);
}

// Both file names end in the same id, so their entries share a session. What a rewritten file
// takes back must be tied to the file: removal by session would also lose the other rollout's 50.
TEST(CodexSource, OneRolloutStartingAfreshLeavesAnotherOfItsSessionCounted) {
    TemporaryFolder tree;
    const std::string other =
        ".codex/sessions/2025/06/02/rollout-2025-06-02T09-00-00-" + uuid + ".jsonl";
    tree.write(active, event(0, totals(100, 10, 10)) + event(1, totals(300, 30, 30)));
    tree.write(other, event(5, totals(50, 5, 5)));
    auto source = sourceIn(tree);
    EXPECT_EQ(refreshed(source).size(), 3u);

    tree.write(active, event(2, totals(30, 3, 3)));  // truncated and written anew
    EXPECT_EQ(refreshed(source), (Entries{{t0 + 2, uuid, 30, 3, 3}, {t0 + 5, uuid, 50, 5, 5}}));
    EXPECT_EQ(refreshed(source).size(), 2u);
}

// Names must start with "rollout-" and end in ".jsonl", in exactly that case. Being installed
// depends on a folder existing, not on a readable rollout in it, and folders are searched at
// depth.
TEST(CodexSource, ReadsOnlyRolloutFilesAndIsInstalledWithEitherFolder) {
    TemporaryFolder tree;
    auto source = sourceIn(tree);
    EXPECT_FALSE(source.isInstalled());
    std::string line = event(0, totals(100, 1, 1));
    for (const char* name :
         {"rollout-x.json", "x-rollout-1.jsonl", "Rollout-1.jsonl", "rollout-1.JSONL"}) {
        tree.write(std::string(".codex/archived_sessions/") + name, line);
    }
    EXPECT_TRUE(source.isInstalled());
    EXPECT_TRUE(refreshed(source).empty());
    tree.write(".codex/archived_sessions/deep/er/rollout-1.jsonl", line);
    EXPECT_EQ(refreshed(source).size(), 1u);
}

TEST(CodexSource, SessionNameIsTheLast36CharactersOfTheStem) {
    struct Case {
        std::string file;
        std::string session;
    };
    // A stem of up to 36 characters is kept whole, as with "rollout-" and 28 letters; one more
    // letter drops the leading "r". Counting bytes would fail the accented cases: two precomposed
    // letters take four bytes, which would leave room for 32 of the 34 plain letters. Counting
    // code points would fail the combining marks and the emoji.
    const Case cases[] = {
        {fileName, uuid},
        {"rollout-short.jsonl", "rollout-short"},
        {"rollout-" + std::string(28, 'a') + ".jsonl", "rollout-" + std::string(28, 'a')},
        {"rollout-x" + std::string(28, 'a') + ".jsonl", "ollout-x" + std::string(28, 'a')},
        // Characters, not bytes: an accented letter (also as letter and combining mark) and
        // an emoji with a modifier each count once.
        {"rollout-" + std::string(34, 'a') + "\u00e9\u00e9.jsonl",
         std::string(34, 'a') + "\u00e9\u00e9"},
        {"rollout-" + std::string(34, 'a') + "e\u0301e\u0301.jsonl",
         std::string(34, 'a') + "e\u0301e\u0301"},
        {"rollout-b" + std::string(34, 'a') + "\U0001F44D\U0001F3FD.jsonl",
         "b" + std::string(34, 'a') + "\U0001F44D\U0001F3FD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CodexSource::sessionName(c.file), c.session) << c.file;
    }
}

}  // namespace
}  // namespace kelvara
