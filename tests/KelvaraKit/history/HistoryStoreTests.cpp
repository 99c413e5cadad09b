#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>

#include "ChildProcess.hpp"
#include "HistorySchema.hpp"
#include "HistoryStore.hpp"
#include "HomeFingerprint.hpp"
#include "HomeGenerator.hpp"
#include "SqliteDatabase.hpp"
#include "TemporaryFolder.hpp"
#include "TestRandom.hpp"
#include "UsageEngine.hpp"
#include "UsageHistory.hpp"
#include "UsageSources.hpp"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TemporaryFolder;

using test::Random;

std::set<ToolID> bothTools() {
    return {ToolID::claudeCode, ToolID::codex};
}

// One run of the program: a fresh engine over the logs and, unless null, a fresh store.
std::vector<UsageSnapshot> run(const fs::path& home, const fs::path& store, double now,
                               const Calendar& calendar) {
    // Engine and store live only for this call, so two calls act like two starts of the program:
    // whatever the second knows beyond the logs, it read from the store's file. The calendar is
    // captured by value because the engine keeps the callback.
    UsageEngine engine(UsageSources::factory(home), [calendar] { return calendar; });
    if (!store.empty())
        engine.setStore(std::make_shared<HistoryStore>(store, home));
    // get() waits for the result before the engine and its store are destroyed on return.
    return engine.snapshots(bothTools(), now).get();
}

// Returns a reference into the vector it was given. With a temporary, as in of(run(...), tool),
// that reference is good only until the end of the full expression, so callers copy the snapshot
// or read a field at once. A missing tool throws instead of giving an empty snapshot that a
// comparison with zero might accept.
const UsageSnapshot& of(const std::vector<UsageSnapshot>& snapshots, ToolID tool) {
    for (const auto& snapshot : snapshots) {
        if (snapshot.tool == tool)
            return snapshot;
    }
    throw std::runtime_error("no snapshot of " + std::string(tool.rawValue()));
}

// Builds one line of a Claude Code log. The request id is derived from the message id ("a" gives
// "ra"), so two calls with the same id describe the same response even when their sessions differ,
// which is how the fork test makes its copies. The last piece is an ordinary string rather than a
// raw one so that its \n becomes a real line end.
std::string claudeLine(const std::string& id, const std::string& session, const std::string& time,
                       int tokens) {
    return R"({"type":"assistant","sessionId":")" + session + R"(","message":{"id":")" + id +
           R"(","usage":{"input_tokens":)" + std::to_string(tokens) + R"(}},"requestId":"r)" + id +
           R"(","timestamp":")" + time + "\"}\n";
}

// Reads raw bytes, which lets the tests compare database files exactly. A file that cannot be
// opened reads as an empty string, not as an error.
std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The figures the history must keep when old logs go.
struct AllTime {
    std::int64_t tokens;
    std::int64_t sessions;
    std::string since;
    std::string busiestDay;
    std::int64_t dailyAverage;
    friend bool operator==(const AllTime&, const AllTime&) = default;
};
// Fills the struct by position, so the order here must match the order of its fields; tokens and
// sessions share a type, and swapping them would still compile.
AllTime allTime(const UsageSnapshot& s) {
    return {s.lifetimeTokens, s.lifetimeSessions, s.since, s.busiestDay, s.dailyAverage};
}
// GoogleTest finds this by argument-dependent lookup and uses it when a comparison fails; it must
// therefore stay in the namespace of AllTime.
void PrintTo(const AllTime& a, std::ostream* out) {
    *out << a.tokens << " tokens, " << a.sessions << " sessions since " << a.since << ", busiest "
         << a.busiestDay << ", average " << a.dailyAverage;
}

// The figures that follow the logs alone.
struct Recent {
    std::int64_t today;
    std::int64_t todaySessions;
    std::array<std::int64_t, 7> days;
    std::int64_t week;
    friend bool operator==(const Recent&, const Recent&) = default;
};
// Positional like allTime(): today and todaySessions have the same type, so only the order keeps
// them apart.
Recent recent(const UsageSnapshot& s) {
    return {s.todayTokens, s.todaySessions, s.days, s.weekTokens};
}

// Deletes the older half of the sessions as the tools do, whole files at a time: every
// file that holds a line of a chosen session goes (its sub-agents' files and forks too).
std::size_t deleteOlderHalf(const fs::path& home) {
    // The backslash before the last quote is needed: without it the group's closing parenthesis
    // and the quote would together end the raw string. To the regex, \" is just a quote.
    const std::regex sessionPattern(R"("sessionId":"([^"]+)\")");
    // The group leaves out the trailing Z. What remains is a date and time with the largest unit
    // first, so comparing the strings compares the times, and std::max below needs no date
    // parsing.
    const std::regex timePattern(R"("timestamp":"([0-9T:.\-]+)Z?\")");
    std::map<fs::path, std::set<std::string>> sessionsOf;
    std::map<std::string, std::string> newest;  // session -> its newest time stamp
    for (const auto& entry : fs::recursive_directory_iterator(home)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".jsonl")
            continue;
        const std::string text = slurp(entry.path());
        // A log can name several sessions, and a file under .codex also counts as a session called
        // after its own stem, whatever its text holds.
        std::set<std::string> sessions;
        if (entry.path().native().find("/.codex/") != std::string::npos)
            sessions.insert(entry.path().stem().native());
        for (std::sregex_iterator i(text.begin(), text.end(), sessionPattern), end; i != end; ++i)
            sessions.insert((*i)[1]);
        // Takes the largest stamp, not the last one, so the lines of a file may be in any order.
        // Without a stamp it stays empty, which sorts before every time.
        std::string latest;
        for (std::sregex_iterator i(text.begin(), text.end(), timePattern), end; i != end; ++i)
            latest = std::max(latest, (*i)[1].str());
        // Each session of a file is credited with the newest stamp of the whole file, and the
        // maximum is kept across files. A session spread over several files is thus as new as the
        // newest of them.
        for (const auto& session : sessions)
            newest[session] = std::max(newest[session], latest);
        sessionsOf[entry.path()] = std::move(sessions);
    }
    std::vector<std::string> times;
    for (const auto& [session, time] : newest)
        times.push_back(time);
    std::sort(times.begin(), times.end());
    // Takes the upper middle: with four times it is the third, so two sessions lie before it. The
    // home must hold at least one session, since the element is read without a check.
    const std::string median = times[times.size() / 2];
    std::size_t deleted = 0;
    // Removal waits until the walk over the folders is over, so the iterator never meets a
    // vanishing file. The comparison is strict, which keeps the median session itself, and one old
    // session is enough to take a file even if it names newer ones too.
    for (const auto& [file, sessions] : sessionsOf) {
        if (std::any_of(sessions.begin(), sessions.end(),
                        [&](const std::string& s) { return newest[s] < median; })) {
            fs::remove(file);
            ++deleted;
        }
    }
    return deleted;
}

TEST(History, AllTimeFiguresOutliveDeletedLogsWhileTheWeekFollowsTheLogs) {
    TemporaryFolder folder;
    const fs::path home = folder.root() / "home";
    const fs::path store = folder.root() / "state/history.sqlite3";
    homegen::Options options;
    options.out = home;
    options.bytes = 3 << 20;
    options.files = 40;
    options.seed = 7;
    options.days = 120;  // the older half then ends months before the newer one
    homegen::generate(options);
    const double now = options.end + 3600;
    const Calendar utc = Calendar::utc();

    const auto before = run(home, store, now, utc);
    ASSERT_EQ(before.size(), 2u);
    EXPECT_EQ(before, run(home, "", now, utc)) << "with every log present, the logs alone";

    ASSERT_GT(deleteOlderHalf(home), 10u);
    const auto logsAlone = run(home, "", now, utc);
    const auto after = run(home, store, now, utc);
    for (ToolID tool : bothTools()) {
        SCOPED_TRACE(std::string(tool.displayName()));
        ASSERT_LT(of(logsAlone, tool).lifetimeTokens, of(before, tool).lifetimeTokens)
            << "the deletion must take tokens from the logs";
        EXPECT_NE(of(logsAlone, tool).lifetimeSessions, of(before, tool).lifetimeSessions);
        EXPECT_EQ(allTime(of(after, tool)), allTime(of(before, tool)));
        EXPECT_EQ(recent(of(after, tool)), recent(of(logsAlone, tool)));
    }
    EXPECT_NE(of(logsAlone, ToolID::claudeCode).since, of(before, ToolID::claudeCode).since)
        << "the oldest sessions went, and with them the logs' own start";
}

// A session whose log is gone still counts in every figure of the seven days, from the
// store: the days, their total, the busiest day and the average agree, and are what they
// were while the log was there.
TEST(History, TheSevenDaysCountAStoredSessionInEveryFigureAlike) {
    TemporaryFolder home;
    TemporaryFolder state;
    const fs::path store = state.root() / "history.sqlite3";
    home.write(".claude/projects/p/old.jsonl",
               claudeLine("a", "old", "2025-11-18T10:00:00Z", 5000));
    home.write(".claude/projects/p/new.jsonl", claudeLine("b", "new", "2025-11-20T10:00:00Z", 300));
    const double now = 1763640000;  // 2025-11-20T12:00:00Z, a Thursday
    const Calendar utc = Calendar::utc();
    const auto before = of(run(home.root(), store, now, utc), ToolID::claudeCode);
    EXPECT_EQ(before.days, (std::array<std::int64_t, 7>{0, 0, 0, 0, 5000, 0, 300}));
    EXPECT_EQ(before.weekTokens, 5300);
    EXPECT_EQ(before.busiestDay, "Tue");
    EXPECT_EQ(before.dailyAverage, 2650);

    fs::remove(home.path(".claude/projects/p/old.jsonl"));
    const auto after = of(run(home.root(), store, now, utc), ToolID::claudeCode);
    EXPECT_EQ(after.days, before.days);
    EXPECT_EQ(after.weekTokens, before.weekTokens);
    EXPECT_EQ(after.busiestDay, before.busiestDay);
    EXPECT_EQ(after.dailyAverage, before.dailyAverage);
    EXPECT_EQ(after.todayTokens, 300);
    EXPECT_EQ(after.lifetimeTokens, 5300);
    EXPECT_EQ(after.lifetimeSessions, 2);
}

// A day that grows after it was stored is written again, but not before a minute has
// passed since the last write; a session whose logs are present counts from them.
TEST(History, ADayThatGrowsIsWrittenAgainAtMostOnceAMinute) {
    TemporaryFolder home;
    TemporaryFolder state;
    const fs::path store = state.root() / "history.sqlite3";
    const Calendar utc = Calendar::utc();
    const double now = 1763640000;  // 2025-11-20T12:00:00Z
    const std::string log = ".claude/projects/p/s.jsonl";
    home.write(log, claudeLine("a", "s", "2025-11-20T10:00:00Z", 100));

    // One engine and one store serve the whole test, unlike run(), because the limit on writes is
    // measured between calls on the same store.
    UsageEngine engine(UsageSources::factory(home.root()), [utc] { return utc; });
    engine.setStore(std::make_shared<HistoryStore>(store, home.root()));
    // Reads the file itself, past the engine, to tell what was written from what is merely known
    // in memory. It gives -1 unless exactly one day is stored, so a missing or a doubled day fails
    // the comparison too.
    auto stored = [&] {
        auto days = HistoryStore::days(store, "", "");
        return days.size() == 1 ? days[0].tokens : -1;
    };
    EXPECT_EQ(of(engine.snapshots(bothTools(), now).get(), ToolID::claudeCode).lifetimeTokens, 100);
    EXPECT_EQ(stored(), 100);

    home.append(log, claudeLine("b", "s", "2025-11-20T11:00:00Z", 20));
    // The figure is already 120 while the file still says 100: holding back a write delays only
    // the file, not what is shown.
    EXPECT_EQ(of(engine.snapshots(bothTools(), now + 30).get(), ToolID::claudeCode).lifetimeTokens,
              120);
    EXPECT_EQ(stored(), 100) << "written again within the minute";
    engine.snapshots(bothTools(), now + HistoryStore::writeInterval).get();
    EXPECT_EQ(stored(), 120);

    fs::remove(home.path(log));
    // With the log gone, 120 can come only from the file, which proves that the second write
    // replaced the first: adding to it would have given 220.
    EXPECT_EQ(of(run(home.root(), store, now + 120, utc), ToolID::claudeCode).lifetimeTokens, 120);
}

// A fork repeats its parent's responses under its own session; whichever file is read first
// counts them. A parent whose lines all repeat what the fork counted has no entry, but its
// log is there: it is not counted again from the store.
// An entry dated after now counts nowhere, the history included: a session whose only
// line is dated ahead is not stored, so deleting its log takes nothing from the figures.
TEST(History, AnEntryDatedAfterNowIsNotStored) {
    TemporaryFolder home;
    const fs::path store = home.path("state/history.sqlite3");
    const double now = 1748779200 + 3600;  // 2025-06-01 13:00 UTC
    home.write(".claude/projects/p/due.jsonl",
               claudeLine("m1", "due", "2025-06-01T12:00:00Z", 100));
    const auto ahead = home.write(".claude/projects/p/ahead.jsonl",
                                  claudeLine("m2", "ahead", "2025-07-01T12:00:00Z", 7));
    const Calendar utc = Calendar::utc();
    // The first run sees both logs and would give 107 if the July line counted. The second run
    // uses the same now, so the line is still ahead of time and its session must not turn up from
    // the store either.
    EXPECT_EQ(of(run(home.root(), store, now, utc), ToolID::claudeCode).lifetimeTokens, 100);
    fs::remove(ahead);
    const auto later = of(run(home.root(), store, now, utc), ToolID::claudeCode);
    EXPECT_EQ(later.lifetimeTokens, 100);
    EXPECT_EQ(later.lifetimeSessions, 1);
}

TEST(History, AParentWhoseResponsesAForkCountedIsStillInTheLogs) {
    TemporaryFolder home;
    TemporaryFolder state;
    const fs::path store = state.root() / "history.sqlite3";
    // Reused below with the same message id, time and tokens under the session "fork". The file
    // names matter too: the tests rely on 1.jsonl being read before 2.jsonl, and on 3.jsonl coming
    // after it.
    const std::string first = claudeLine("m1", "parent", "2025-11-20T10:00:00Z", 700);
    home.write(".claude/projects/p/1.jsonl", first);
    home.write(".claude/projects/p/2.jsonl",
               claudeLine("m1", "fork", "2025-11-20T10:00:00Z", 700) +
                   claudeLine("m2", "fork", "2025-11-20T11:00:00Z", 50));
    const double now = 1763640000;
    const Calendar utc = Calendar::utc();
    const auto parentFirst = of(run(home.root(), store, now, utc), ToolID::claudeCode);
    // The parent is credited with m1 (700) and the fork only with m2 (50), which makes 750 tokens
    // in two sessions. This run also puts the parent's 700 into the store, which sets up the trap
    // for the next one.
    EXPECT_EQ(parentFirst.lifetimeTokens, 750);
    EXPECT_EQ(parentFirst.lifetimeSessions, 2);

    // Renaming reverses the reading order without changing a byte. The fork now claims both
    // responses, 700 + 50, and the parent is left without an entry. Taking the parent's stored 700
    // as lost would give 1450 tokens and two sessions.
    fs::rename(home.path(".claude/projects/p/1.jsonl"), home.path(".claude/projects/p/3.jsonl"));
    const auto forkFirst = of(run(home.root(), store, now, utc), ToolID::claudeCode);
    ASSERT_EQ(of(run(home.root(), "", now, utc), ToolID::claudeCode).lifetimeSessions, 1)
        << "the fork's file is read first now";
    EXPECT_EQ(forkFirst.lifetimeTokens, 750);
    EXPECT_EQ(forkFirst.lifetimeSessions, 1);

    fs::remove(home.path(".claude/projects/p/3.jsonl"));
    // Now the parent's log really is gone, but its response still counts through the fork's copy,
    // so the 700 stored for it earlier must not be added on top.
    EXPECT_EQ(of(run(home.root(), store, now, utc), ToolID::claudeCode).lifetimeTokens, 750);
}

std::string codexRollout(const std::string& time, std::int64_t total) {
    return R"({"timestamp":")" + time +
           R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":)"
           R"({"input_tokens":)" +
           std::to_string(total) + R"(,"output_tokens":0,"total_tokens":)" + std::to_string(total) +
           R"(}},"rate_limits":null}})"
           "\n";
}

// Once some of a session's files are gone, what they counted stays: the session's stored
// days are kept, not rewritten from the files that remain; and a reply copied into a fork
// counts once when the file that held it first goes. Each case deletes one file between
// two runs over the same store.
TEST(History, ASessionWhoseLogsArePartlyGoneKeepsItsDaysAndACopyCountsOnce) {
    const std::string uuid = "0000aaaa-0000-4000-8000-00000000abcd";
    struct Case {
        const char* name;
        ToolID tool;
        std::vector<std::pair<std::string, std::string>> files;
        std::string deleted;
        std::int64_t tokens;    // all-time, before and after
        std::int64_t sessions;  // all-time, after
    };
    const Case cases[] = {
        {"the main transcript of a session with a subagent",
         ToolID::claudeCode,
         {{".claude/projects/p/s.jsonl", claudeLine("m1", "s", "2025-11-20T09:00:00Z", 1000)},
          {".claude/projects/p/s/subagents/agent-1.jsonl",
           claudeLine("m2", "s", "2025-11-20T09:30:00Z", 50)}},
         ".claude/projects/p/s.jsonl",
         1050,
         1},
        {"a subagent's transcript",
         ToolID::claudeCode,
         {{".claude/projects/p/s.jsonl", claudeLine("m1", "s", "2025-11-20T09:00:00Z", 1000)},
          {".claude/projects/p/s/subagents/agent-1.jsonl",
           claudeLine("m2", "s", "2025-11-19T09:30:00Z", 50)}},
         ".claude/projects/p/s/subagents/agent-1.jsonl",
         1050,
         1},
        {"one of a Codex session's rollouts",
         ToolID::codex,
         {{".codex/sessions/2025/11/19/rollout-2025-11-19T10-00-00-" + uuid + ".jsonl",
           codexRollout("2025-11-19T10:00:00.000Z", 2000)},
          {".codex/sessions/2025/11/20/rollout-2025-11-20T10-00-00-" + uuid + ".jsonl",
           codexRollout("2025-11-20T10:00:00.000Z", 300)}},
         ".codex/sessions/2025/11/19/rollout-2025-11-19T10-00-00-" + uuid + ".jsonl",
         -1,  // as the logs count both
         1},
        {"a fork's parent, read first",
         ToolID::claudeCode,
         {{".claude/projects/p/1-parent.jsonl",
           claudeLine("m1", "parent", "2025-11-19T10:00:00Z", 1000)},
          {".claude/projects/p/2-fork.jsonl",
           claudeLine("m1", "fork", "2025-11-19T10:00:00Z", 1000) +
               claudeLine("m2", "fork", "2025-11-20T10:00:00Z", 10)}},
         ".claude/projects/p/1-parent.jsonl",
         1010,
         2},
    };
    const double now = 1763640000;  // 2025-11-20T12:00:00Z
    const Calendar utc = Calendar::utc();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder home;
        TemporaryFolder state;
        const fs::path store = state.path("history.sqlite3");
        for (const auto& [path, text] : c.files)
            home.write(path, text);
        const auto logsBefore = of(run(home.root(), "", now, utc), c.tool);
        const std::int64_t tokens = c.tokens < 0 ? logsBefore.lifetimeTokens : c.tokens;
        ASSERT_EQ(logsBefore.lifetimeTokens, tokens);
        ASSERT_EQ(of(run(home.root(), store, now, utc), c.tool).lifetimeTokens, tokens);
        const auto storedBefore = HistoryStore::days(store, "", "");

        fs::remove(home.path(c.deleted));
        const auto after = of(run(home.root(), store, now, utc), c.tool);
        EXPECT_EQ(after.lifetimeTokens, tokens);
        EXPECT_EQ(after.lifetimeSessions, c.sessions);
        EXPECT_EQ(of(run(home.root(), store, now + 3600, utc), c.tool).lifetimeTokens, tokens)
            << "and in the runs after";
        std::int64_t storedTokens = 0;
        for (const auto& day : HistoryStore::days(store, "", ""))
            storedTokens += day.tool == c.tool ? day.tokens : 0;
        EXPECT_EQ(storedTokens, tokens);
        EXPECT_EQ(HistoryStore::days(store, "", ""), storedBefore) << "no stored day changed";
    }
}

// A run with the clock three days behind counts as of its own time, as the logs do, but
// erases and lowers nothing: the days after its time stay as they were stored.
TEST(History, ARunWithTheClockBehindErasesNoStoredDay) {
    TemporaryFolder home;
    TemporaryFolder state;
    const fs::path store = state.path("history.sqlite3");
    home.write(".claude/projects/p/old.jsonl", claudeLine("a", "old", "2025-11-15T10:00:00Z", 700));
    home.write(".claude/projects/p/new.jsonl",
               claudeLine("b", "new", "2025-11-19T10:00:00Z", 300) +
                   claudeLine("c", "new", "2025-11-20T10:00:00Z", 50));
    const double now = 1763640000;  // 2025-11-20T12:00:00Z
    const Calendar utc = Calendar::utc();
    EXPECT_EQ(of(run(home.root(), store, now, utc), ToolID::claudeCode).lifetimeTokens, 1050);
    const auto stored = HistoryStore::days(store, "", "");
    ASSERT_EQ(stored.size(), 3u);

    const double behind = now - 3 * 86400;
    EXPECT_EQ(of(run(home.root(), store, behind, utc), ToolID::claudeCode),
              of(run(home.root(), "", behind, utc), ToolID::claudeCode))
        << "as of its own time, the figures are the logs'";
    EXPECT_EQ(HistoryStore::days(store, "", ""), stored);
    fs::remove(home.path(".claude/projects/p/new.jsonl"));
    EXPECT_EQ(of(run(home.root(), store, now, utc), ToolID::claudeCode).lifetimeTokens, 1050);
    EXPECT_EQ(HistoryStore::days(store, "", ""), stored);
}

// Days are counted in the zone of the run that stored them and keep that zone; a session
// whose logs are still there is counted again in the zone of the present run.
TEST(History, StoredDaysKeepTheirZoneAcrossATimeZoneChange) {
    TemporaryFolder home;
    TemporaryFolder state;
    const fs::path store = state.root() / "history.sqlite3";
    // 2025-11-20T20:00Z is the 21st in Tokyo and the 20th in New York.
    home.write(".claude/projects/p/gone.jsonl",
               claudeLine("a", "gone", "2025-11-20T20:00:00Z", 700));
    home.write(".claude/projects/p/kept.jsonl",
               claudeLine("b", "kept", "2025-11-20T20:30:00Z", 50));
    // Two days after the entries, so that neither is dated ahead of now in either zone.
    const double now = 1763800000;  // 2025-11-22T08:26Z
    const auto tokyo = *Calendar::named("Asia/Tokyo");
    const auto newYork = *Calendar::named("America/New_York");
    // This run stores both sessions under the 21st: 20:00Z and 20:30Z are 05:00 and 05:30 the next
    // morning in Tokyo.
    const auto inTokyo = of(run(home.root(), store, now, tokyo), ToolID::claudeCode);

    fs::remove(home.path(".claude/projects/p/gone.jsonl"));
    const auto inNewYork = of(run(home.root(), store, now, newYork), ToolID::claudeCode);
    EXPECT_EQ(allTime(inNewYork).tokens, allTime(inTokyo).tokens);
    EXPECT_EQ(inNewYork.lifetimeSessions, 2);
    EXPECT_EQ(inNewYork.since, "Nov_2025");

    using Day = HistoryStore::Day;
    // The remaining log is counted afresh, and 20:30Z is 15:30 on the 20th in New York, so its 50
    // tokens move to that day and zone. The 700 of the deleted log can no longer be counted again
    // and stay on the Tokyo day. Were the old row for "kept" left in place, the 21st would show
    // 750 and two sessions.
    EXPECT_EQ(HistoryStore::days(store, "", ""),
              (std::vector<Day>{{"2025-11-20", "America/New_York", ToolID::claudeCode, 50, 1},
                                {"2025-11-21", "Asia/Tokyo", ToolID::claudeCode, 700, 1}}));
    // The range includes its ends: asking from the 21st to the 21st still finds that day.
    EXPECT_EQ(HistoryStore::days(store, "2025-11-21", "2025-11-21").size(), 1u);
    EXPECT_EQ(HistoryStore::days(store, "2025-11-22", "").size(), 0u);
}

// The file holds sums, dates and session identifiers: none of a conversation's text, nor
// the project's path; and forgetting overwrites what it held.
TEST(History, TheFileHoldsNoTextOfTheLogsAndForgettingClearsIt) {
    TemporaryFolder home;
    TemporaryFolder state;
    const fs::path store = state.root() / "history.sqlite3";
    const std::string prompt = "prompt-4b1d0c9e-planted";
    const std::string answer = "answer-77f3a2e1-planted";
    const std::string project = "/srv/project-9c2e61d5-planted";
    const std::string session = "5e8a2f3c-1d4b-4c6e-9f70-0a1b2c3d4e5f";
    std::string lines =
        R"({"type":"user","sessionId":")" + session + R"(","cwd":")" + project +
        R"(","message":{"role":"user","content":")" + prompt +
        R"("},"timestamp":"2025-11-20T10:00:00.000Z"})"
        "\n" +
        R"({"type":"assistant","sessionId":")" + session + R"(","cwd":")" + project +
        R"(","message":{"id":"m1","role":"assistant","content":[{"type":"text","text":")" + answer +
        R"("}],"usage":{"input_tokens":3,"output_tokens":9}},"requestId":"r1","timestamp":"2025-11-20T10:00:01.000Z"})"
        "\n";
    // The project's name is planted in the folder name as well as in the cwd field, so a store
    // that kept the path of a log would be caught by the search for "planted".
    home.write(".claude/projects/-srv-project-9c2e61d5-planted/" + session + ".jsonl", lines);
    home.write(
        ".codex/sessions/2025/11/20/"
        "rollout-2025-11-20T10-00-00-0000aaaa-0000-4000-8000-00000000abcd.jsonl",
        R"({"timestamp":"2025-11-20T10:00:02.000Z","type":"turn_context","payload":{"cwd":")" +
            project +
            R"("}})"
            "\n" +
            R"({"timestamp":"2025-11-20T10:00:02.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
            prompt +
            R"("}]}})"
            "\n" +
            R"({"timestamp":"2025-11-20T10:00:03.000Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":1,"output_tokens":1,"total_tokens":40}},"rate_limits":null}})"
            "\n");
    const double now = 1763640000;
    auto store_ = std::make_shared<HistoryStore>(store, home.root());
    UsageEngine engine(UsageSources::factory(home.root()), [] { return Calendar::utc(); });
    engine.setStore(store_);
    const auto snapshots = engine.snapshots(bothTools(), now).get();
    // Shows that the Codex log was really read; otherwise finding none of its text would prove
    // nothing. The log gives 40 as its running total beside one input and one output token, and
    // the total is what counts.
    ASSERT_EQ(of(snapshots, ToolID::codex).lifetimeTokens, 40);

    // Searched while the store is open, with its write-ahead log beside it, and after.
    auto bytes = [&] {
        std::string all;
        // Takes every file of the folder, not just the database: in write-ahead mode recent pages
        // may still lie in the side file and not in the main one.
        for (const auto& entry : fs::directory_iterator(state.root()))
            all += slurp(entry.path());
        return all;
    };
    const std::string open = bytes();
    ASSERT_NE(open.find(session), std::string::npos) << "the search must find what is kept";
    for (const auto& planted : {prompt, answer, project, std::string("planted")}) {
        EXPECT_EQ(open.find(planted), std::string::npos) << planted;
    }

    std::promise<bool> forgotten;
    // forget() goes through the engine, which runs the store's other work as well, and the promise
    // brings its result back. Waiting on the future also keeps the captured locals alive until the
    // job has run.
    engine.submit([&] { forgotten.set_value(store_->forget()); });
    EXPECT_TRUE(forgotten.get_future().get());
    // Looks at bytes rather than rows, because SQLite by default leaves deleted content in free
    // pages until something overwrites it.
    EXPECT_EQ(bytes().find(session), std::string::npos);
    EXPECT_EQ(HistoryStore::days(store, "", ""), std::vector<HistoryStore::Day>{});
}

// Makes the file of an empty store kept for `home`.
void makeStore(const fs::path& path, const fs::path& home) {
    HistoryStore store(path, home);
    store.record({{ToolID::claudeCode, {}, {}}}, Calendar::utc(), 0);
    ASSERT_TRUE(fs::exists(path));
}

// --- a file that cannot be used ------------------------------------------------------------

class HistoryFile : public ::testing::Test {
protected:
    void SetUp() override {
        home_.write(".claude/projects/p/s.jsonl",
                    claudeLine("a", "s", "2025-11-20T10:00:00Z", 100));
    }
    // Lends the engine a store that the test owns: the empty deleter keeps the shared pointer from
    // deleting an object on the stack. The engine ends with the call while the store lives on, so
    // notices and the time of its last write carry over from one call to the next.
    std::int64_t lifetime(HistoryStore& store) {
        UsageEngine engine(UsageSources::factory(home_.root()), [] { return Calendar::utc(); });
        engine.setStore(std::shared_ptr<HistoryStore>(&store, [](HistoryStore*) {}));
        return of(engine.snapshots(bothTools(), now_).get(), ToolID::claudeCode).lifetimeTokens;
    }

    // path_ is built from state_, and members are initialised in the order they are declared, so
    // state_ must stay above it.
    TemporaryFolder home_;
    TemporaryFolder state_;
    fs::path path_ = state_.root() / "history.sqlite3";
    double now_ = 1763640000;
};

TEST_F(HistoryFile, ANewFileHasTheSchemaVersionAndWriteAheadLogging) {
    HistoryStore store(path_, home_.root());
    EXPECT_EQ(lifetime(store), 100);
    SqliteDatabase db(path_, SqliteDatabase::Mode::readOnly);
    EXPECT_EQ(db.value("PRAGMA user_version"), std::to_string(HistorySchema::version()));
    EXPECT_EQ(db.value("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(store.takeNotice(), "");
}

TEST_F(HistoryFile, AnUnusableFileIsSetAsideAndANewOneStarted) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
    };
    // Each case breaks a different step: opening a file without a database header, reading a page
    // behind an intact start, and finding no file at all. The folder has content, so it cannot be
    // removed like an empty one. The damaged file was made for another home, which would normally
    // leave it untouched, yet here the damage decides and it is set aside.
    const Case cases[] = {
        {"not a database", [](const fs::path& p) { std::ofstream(p) << std::string(9000, 'x'); }},
        {"a damaged page",
         [](const fs::path& p) {
             makeStore(p, "/elsewhere");
             std::fstream file(p, std::ios::in | std::ios::out | std::ios::binary);
             // With pages of 4096 bytes this skips the whole first page, header included, and
             // overwrites bytes 4104 to 6103 inside the second. The file still looks like a
             // database until that page is read.
             file.seekp(4096 + 8);
             file << std::string(2000, '\xff');
         }},
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder state;
        const fs::path path = state.root() / "history.sqlite3";
        c.spoil(path);
        // Taken before the store sees the path, to show later that the file set aside is the very
        // one that was there. A folder cannot be read as a file, so a marker stands for it.
        const auto spoiled = fs::is_directory(path) ? std::string("<folder>") : slurp(path);
        HistoryStore store(path, home_.root());
        UsageEngine engine(UsageSources::factory(home_.root()), [] { return Calendar::utc(); });
        engine.setStore(std::shared_ptr<HistoryStore>(&store, [](HistoryStore*) {}));
        EXPECT_EQ(of(engine.snapshots(bothTools(), now_).get(), ToolID::claudeCode).lifetimeTokens,
                  100);
        const fs::path aside = path.native() + ".corrupt";
        ASSERT_TRUE(fs::exists(aside));
        EXPECT_EQ(fs::is_directory(aside) ? std::string("<folder>") : slurp(aside), spoiled);
        EXPECT_EQ(HistoryStore::days(path, "", "").size(), 1u) << "the new file is written";
        const std::string notice = store.takeNotice();
        EXPECT_NE(notice.find("history.sqlite3.corrupt"), std::string::npos) << notice;
        EXPECT_EQ(store.takeNotice(), "") << "said once";
    }
}

TEST_F(HistoryFile, WithoutAPlaceToWriteTheFiguresComeFromTheLogs) {
    // A regular file stands where a folder would be needed, so creating anything below it fails
    // even for root, which permission bits alone would not achieve.
    std::ofstream(state_.root() / "file") << "not a folder";
    HistoryStore store(state_.root() / "file/kelvara/history.sqlite3", home_.root());
    EXPECT_EQ(lifetime(store), 100);
    EXPECT_NE(store.takeNotice().find("cannot keep a history"), std::string::npos);
    EXPECT_EQ(store.takeNotice(), "");
    // The same store is asked again after its failure: it must go on giving the figures, not just
    // survive the first attempt.
    EXPECT_EQ(lifetime(store), 100);
}

// A file another process holds locked is not set aside: the write is tried again later.
TEST_F(HistoryFile, ALockedFileIsWrittenOnceTheLockGoes) {
    makeStore(path_, home_.root());
    auto other = std::make_unique<SqliteDatabase>(path_, SqliteDatabase::Mode::readWriteCreate);
    // Holds the write lock from a second connection. SQLite locks work between connections, so one
    // in this process blocks the store just as another process would.
    other->execute("BEGIN EXCLUSIVE");
    HistoryStore store(path_, home_.root());
    EXPECT_EQ(lifetime(store), 100);
    // Closing the connection rolls back its open transaction and so releases the lock.
    other.reset();
    EXPECT_FALSE(fs::exists(path_.native() + ".corrupt"));
    EXPECT_EQ(store.takeNotice(), "");
    // Moves the clock a full interval on, so that the next attempt is due whatever time the store
    // noted for the failed one.
    now_ += HistoryStore::writeInterval;
    EXPECT_EQ(lifetime(store), 100);
    EXPECT_EQ(HistoryStore::days(path_, "", "").size(), 1u);
}

// Runs `step` as another user when the tests run as root (who may write any file), so
// that permissions hold; `own` is given to that user first.
template <typename Step>
void asAnotherUser(const std::vector<fs::path>& own, Step step) {
    const bool root = ::geteuid() == 0;
    if (root) {
        for (const auto& path : own)
            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::setegid(65534), 0);
        ASSERT_EQ(::seteuid(65534), 0);
    }
    step();
    if (root) {
        ASSERT_EQ(::seteuid(0), 0);
        ASSERT_EQ(::setegid(0), 0);
    }
}

// A file that cannot be written now is not damaged: it is never set aside, and what it
// holds still counts (a session whose log is gone, 100 tokens, beside a new one of 5).
// A full disk (a file size limit makes the write fail as one does), a read-only file or
// folder, and a lock another process holds for ever; once the cause goes, it is written.
TEST_F(HistoryFile, AFileThatCannotBeWrittenNowStillCountsAndIsNeverSetAside) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> before;  // as the other user
        std::function<void(const fs::path& file)> after;
        bool notice;  // the user is told
    };
    std::unique_ptr<SqliteDatabase> holder;
    rlimit unlimited{};
    ::getrlimit(RLIMIT_FSIZE, &unlimited);
    const Case cases[] = {
        {"a full disk",
         [](const fs::path&) {
             ::signal(SIGXFSZ, SIG_IGN);
             rlimit small{1024, RLIM_INFINITY};
             ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
         },
         [&](const fs::path&) { ::setrlimit(RLIMIT_FSIZE, &unlimited); }, true},
        {"a read-only file", [](const fs::path& file) { ::chmod(file.c_str(), 0444); },
         [](const fs::path& file) { ::chmod(file.c_str(), 0600); }, true},
        {"a read-only folder",
         [](const fs::path& file) { ::chmod(file.parent_path().c_str(), 0500); },
         [](const fs::path& file) { ::chmod(file.parent_path().c_str(), 0700); }, true},
        {"a lock held for ever",
         [&](const fs::path& file) {
             holder = std::make_unique<SqliteDatabase>(file, SqliteDatabase::Mode::readWriteCreate);
             holder->execute(
                 "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;"
                 " SELECT COUNT(*) FROM meta");
         },
         [&](const fs::path&) { holder.reset(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder home;
        TemporaryFolder state;
        const fs::path path = state.path("kelvara/history.sqlite3");
        home.write(".claude/projects/p/s.jsonl", claudeLine("a", "s", "2025-11-20T10:00:00Z", 100));
        auto lifetimeOf = [&](HistoryStore& store, double now) {
            UsageEngine engine(UsageSources::factory(home.root()), [] { return Calendar::utc(); });
            engine.setStore(std::shared_ptr<HistoryStore>(&store, [](HistoryStore*) {}));
            return of(engine.snapshots(bothTools(), now).get(), ToolID::claudeCode).lifetimeTokens;
        };
        {
            HistoryStore first(path, home.root());
            ASSERT_EQ(lifetimeOf(first, now_), 100);
        }
        fs::remove(home.path(".claude/projects/p/s.jsonl"));
        home.write(".claude/projects/p/t.jsonl", claudeLine("b", "t", "2025-11-20T11:00:00Z", 5));
        const std::string before = slurp(path);
        std::int64_t figure = 0;
        std::int64_t later = 0;
        std::string notice;
        asAnotherUser({path.parent_path(), path}, [&] {
            HistoryStore store(path, home.root());
            c.before(path);
            figure = lifetimeOf(store, now_);
            notice = store.takeNotice();
            c.after(path);
            later = lifetimeOf(store, now_ + HistoryStore::writeInterval);
        });
        EXPECT_EQ(figure, 105) << "the stored session still counts";
        EXPECT_EQ(later, 105);
        EXPECT_EQ(notice.find("cannot be written") != std::string::npos, c.notice) << notice;
        EXPECT_FALSE(fs::exists(path.native() + ".corrupt"));
        EXPECT_EQ(HistoryStore::days(path, "", "")[0].sessions, 2) << "written once it can be";
    }
}

// The file is made 0600 in a folder made 0700; a link planted at its name is not
// followed (the database it leads to is left as it was, its journal mode too), nor is a
// folder others may write written in.
TEST_F(HistoryFile, ItIsPrivateAndALinkAtItsNameIsNotFollowed) {
    {
        const mode_t umask = ::umask(022);
        HistoryStore store(path_.parent_path() / "kelvara/history.sqlite3", home_.root());
        EXPECT_EQ(lifetime(store), 100);
        ::umask(umask);
        struct stat file {};
        struct stat folder {};
        ASSERT_EQ(::stat((path_.parent_path() / "kelvara/history.sqlite3").c_str(), &file), 0);
        ASSERT_EQ(::stat((path_.parent_path() / "kelvara").c_str(), &folder), 0);
        EXPECT_EQ(file.st_mode & 07777, 0600u);
        EXPECT_EQ(folder.st_mode & 07777, 0700u);
    }
    const fs::path victim = state_.path("elsewhere/victim.db");
    fs::create_directories(victim.parent_path());
    SqliteDatabase(victim, SqliteDatabase::Mode::readWriteCreate)
        .execute("CREATE TABLE mine(x); INSERT INTO mine VALUES (1)");
    const std::string before = slurp(victim);
    TemporaryFolder planted;
    ::chmod(planted.root().c_str(), 0700);
    const fs::path link = planted.path("history.sqlite3");
    fs::create_symlink(victim, link);
    {
        HistoryStore store(link, home_.root());
        EXPECT_EQ(lifetime(store), 100);
        EXPECT_NE(store.takeNotice().find("link"), std::string::npos);
    }
    EXPECT_EQ(slurp(victim), before);
    EXPECT_FALSE(fs::exists(victim.native() + "-wal"));
    EXPECT_EQ(SqliteDatabase(victim, SqliteDatabase::Mode::readOnly).value("PRAGMA journal_mode"),
              "delete");
    EXPECT_TRUE(fs::is_symlink(link)) << "left where it is";

    // Root owns every folder it makes: the shared one is another user's here.
    if (::geteuid() == 0) {
        TemporaryFolder open;
        ::chmod(open.root().c_str(), 0777);
        ASSERT_EQ(::chown(open.root().c_str(), 65534, 65534), 0);
        {
            HistoryStore store(open.path("history.sqlite3"), home_.root());
            EXPECT_EQ(lifetime(store), 100);
        }
        EXPECT_FALSE(fs::exists(open.path("history.sqlite3")))
            << "nothing written where others write";
        ASSERT_EQ(::chown(open.root().c_str(), 0, 0), 0);
    }
}

// The same home folder reached through a link is the same home: its history counts.
TEST_F(HistoryFile, TheSameHomeThroughALinkKeepsItsHistory) {
    {
        HistoryStore store(path_, home_.root());
        EXPECT_EQ(lifetime(store), 100);
    }
    fs::remove(home_.path(".claude/projects/p/s.jsonl"));
    home_.write(".claude/projects/p/t.jsonl", claudeLine("b", "t", "2025-11-20T11:00:00Z", 5));
    TemporaryFolder links;
    fs::create_symlink(home_.root(), links.path("home"));
    HistoryStore store(path_, links.path("home"));
    UsageEngine engine(UsageSources::factory(links.path("home")), [] { return Calendar::utc(); });
    engine.setStore(std::shared_ptr<HistoryStore>(&store, [](HistoryStore*) {}));
    EXPECT_EQ(of(engine.snapshots(bothTools(), now_).get(), ToolID::claudeCode).lifetimeTokens,
              105);
    EXPECT_EQ(store.takeNotice(), "");
}

// A file an earlier Kelvara wrote (version 1: the tokens alone) is brought up to date and
// keeps counting; one that may only be read is counted as it is.
TEST_F(HistoryFile, AFileOfTheFirstVersionKeepsItsDays) {
    for (bool writable : {true, false}) {
        SCOPED_TRACE(writable ? "writable" : "read-only");
        TemporaryFolder state;
        const fs::path path = state.path("kelvara/history.sqlite3");
        fs::create_directories(path.parent_path());
        ::chmod(path.parent_path().c_str(), 0700);
        {
            SqliteDatabase db(path, SqliteDatabase::Mode::readWriteCreate);
            db.execute(
                "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"
                "CREATE TABLE session_days(tool TEXT NOT NULL, session TEXT NOT NULL, day TEXT NOT"
                " NULL, zone TEXT NOT NULL, day_start INTEGER NOT NULL, tokens INTEGER NOT NULL,"
                " PRIMARY KEY (tool, session, day)) WITHOUT ROWID;"
                "CREATE TABLE first_days(tool TEXT PRIMARY KEY, day TEXT NOT NULL, zone TEXT NOT"
                " NULL, day_start INTEGER NOT NULL) WITHOUT ROWID;"
                "INSERT INTO session_days VALUES ('cc', 'old', '2025-11-01', 'UTC', 1761955200, "
                "900),"
                " ('cc', 's', '2025-11-20', 'UTC', 1763596800, 100);"
                "INSERT INTO first_days VALUES ('cc', '2025-11-01', 'UTC', 1761955200);"
                "PRAGMA user_version = 1;");
            db.prepare("INSERT INTO meta VALUES ('home', ?1)")
                .bind(1, homeFingerprint(home_.root()))
                .run();
        }
        if (!writable)
            ::chmod(path.c_str(), 0400);
        std::int64_t figure = 0;
        std::string since;
        asAnotherUser({path.parent_path(), path}, [&] {
            HistoryStore store(path, home_.root());
            UsageEngine engine(UsageSources::factory(home_.root()), [] { return Calendar::utc(); });
            engine.setStore(std::shared_ptr<HistoryStore>(&store, [](HistoryStore*) {}));
            const auto snapshot = of(engine.snapshots(bothTools(), now_).get(), ToolID::claudeCode);
            figure = snapshot.lifetimeTokens;
            since = snapshot.since;
        });
        EXPECT_EQ(figure, 1000) << "the session whose log is gone still counts";
        EXPECT_EQ(since, "Nov_2025");
        SqliteDatabase db(path, SqliteDatabase::Mode::readOnly);
        EXPECT_EQ(db.value("PRAGMA user_version"),
                  writable ? std::to_string(HistorySchema::version()) : "1");
    }
}

TEST_F(HistoryFile, AFileOfANewerVersionOrAnotherHomeIsLeftAlone) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* notice;
    };
    // These files are sound, only not for this store to use, so the right answer is the opposite
    // of that for a damaged one: no renaming and no replacement. The second case needs "this"
    // because its foreign home is derived from the fixture's own.
    const Case cases[] = {
        {"newer",
         [](const fs::path& p) {
             SqliteDatabase(p, SqliteDatabase::Mode::readWriteCreate)
                 .execute("CREATE TABLE t(x); PRAGMA user_version = 99");
         },
         "newer version"},
        {"other home", [this](const fs::path& p) { makeStore(p, home_.root() / "someone-else"); },
         "another home folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder state;
        const fs::path path = state.root() / "history.sqlite3";
        c.make(path);
        const std::string before = slurp(path);
        HistoryStore store(path, home_.root());
        EXPECT_EQ(lifetime(store), 100);
        // Compared byte by byte, so even a changed header field or journal mode in the database
        // would show.
        EXPECT_EQ(slurp(path), before);
        EXPECT_NE(store.takeNotice().find(c.notice), std::string::npos);
    }
}

// --- only what changed -------------------------------------------------------------------

// A tool's log that the test changes between cycles, kept as the real sources keep theirs
// (UsageHistory), so that the engine learns which sessions changed.
struct ChangingLog {
    std::vector<UsageEntry> pending;
    std::vector<SessionID> withdrawn;  // their entries go (their file was replaced)
    std::vector<SessionID> seenOnly;   // in the logs without an entry (a fork's copies)
};

class ChangingSource final : public UsageSource {
public:
    ChangingSource(ToolID tool, std::shared_ptr<ChangingLog> log)
        : tool_(tool), log_(std::move(log)) {}
    ToolID tool() const override { return tool_; }
    bool isInstalled() const override { return true; }
    const std::vector<UsageEntry>& entries() const override { return history_.entries(); }
    std::optional<RateLimits> limits(double) const override { return std::nullopt; }
    void refresh() override {
        history_.add(std::exchange(log_->pending, {}));
        for (SessionID gone : std::exchange(log_->withdrawn, {}))
            history_.removeIf([gone](const UsageEntry& entry) { return entry.session == gone; });
        for (SessionID seen : std::exchange(log_->seenOnly, {})) {
            seen_.insert(seen);
            history_.touch(seen);
        }
    }
    std::vector<SessionID> sessionsInLogs() const override {
        std::vector<SessionID> all = UsageSource::sessionsInLogs();
        all.insert(all.end(), seen_.begin(), seen_.end());
        return all;
    }
    std::vector<SessionID> presentInLogs(std::span<const SessionID> among) const override {
        std::vector<SessionID> present = UsageSource::presentInLogs(among);
        for (SessionID session : among) {
            if (seen_.contains(session) &&
                std::find(present.begin(), present.end(), session) == present.end())
                present.push_back(session);
        }
        return present;
    }
    std::optional<std::vector<SessionID>> takeChangedSessions() override {
        return history_.takeTouched();
    }
    std::optional<EntryChanges> takeChanges() override { return history_.takeChanges(); }

private:
    ToolID tool_;
    std::shared_ptr<ChangingLog> log_;
    UsageHistory history_;
    std::unordered_set<SessionID> seen_;
};

// A history store that is given every session each time, or counts how often it was given
// only those that changed.
class StoreSeam final : public UsageStore {
public:
    StoreSeam(const fs::path& path, bool everySession)
        : store_(path, "/home/user"), everySession_(everySession) {}
    bool isDue(ToolID tool, double now) const override { return store_.isDue(tool, now); }
    bool wantsEverySession(ToolID tool) const override {
        return everySession_ || store_.wantsEverySession(tool);
    }
    void record(const std::vector<ToolDays>& tools, const Calendar& calendar, double now) override {
        for (const auto& tool : tools) {
            (tool.changed ? onlyChanged : whole) += 1;
            changesAlone += tool.daysAreChanges ? 1 : 0;
        }
        store_.record(tools, calendar, now);
    }
    StoredUsage stored(ToolID tool) const override { return store_.stored(tool); }
    int whole = 0;
    int onlyChanged = 0;
    int changesAlone = 0;  // records that held the changes of the days, not the days

private:
    HistoryStore store_;
    bool everySession_;
};

// Cycle after cycle, entries arrive in batches out of time order (some dated ahead of
// now), sessions are withdrawn and come back, sessions appear without entries, the zone
// changes and the clock once goes back: a store told only the sessions that changed must
// hold the same days as one told every session, and give the same figures.
TEST(History, AStoreToldOnlyWhatChangedEqualsOneToldEverything) {
    TemporaryFolder folder;
    homegen::Options options;
    options.out = folder.path("home");
    options.bytes = 2 << 20;
    options.seed = 8;
    options.end = 1762300000;  // 2025-11-04 23:46 UTC, after New York's change of time
    options.days = 5;
    options.rareHugeLines = false;
    const homegen::Home home = homegen::generate(options);
    const Calendar newYork = *Calendar::named("America/New_York");
    const Calendar utc = Calendar::utc();
    Calendar zone = utc;

    std::map<ToolID, std::shared_ptr<ChangingLog>> logs;
    for (ToolID tool : ToolID::allCases())
        logs[tool] = std::make_shared<ChangingLog>();
    auto factory = [&logs](ToolID tool) -> std::unique_ptr<UsageSource> {
        return std::make_unique<ChangingSource>(tool, logs[tool]);
    };
    // Two engines over the same changing logs: each refresh takes what is pending, so
    // each change is handed to both.
    auto told = std::make_shared<StoreSeam>(folder.path("changed.sqlite3"), false);
    auto whole = std::make_shared<StoreSeam>(folder.path("whole.sqlite3"), true);
    UsageEngine onlyChanged(factory, [&zone] { return zone; });
    UsageEngine everything(factory, [&zone] { return zone; });
    onlyChanged.setStore(told);
    everything.setStore(whole);

    Random random(21);
    std::map<ToolID, std::size_t> next;
    std::vector<std::pair<ToolID, SessionID>> withdrawnOnes;
    double now = options.end - options.days * 86400 + 3600;
    for (int cycle = 0; cycle < 60; ++cycle) {
        now += cycle == 40 ? -7200 : 61 + static_cast<double>(random.below(4 * 3600));
        if (cycle == 20)
            zone = newYork;
        if (cycle == 50)
            zone = utc;
        std::vector<std::pair<ToolID, std::shared_ptr<ChangingLog>>> changes;
        for (auto& [tool, log] : logs) {
            const auto& records =
                tool == ToolID::claudeCode ? home.claudeCode.entries : home.codex.entries;
            std::size_t& at = next[tool];
            const std::size_t count = cycle == 0 ? 40 : random.below(60);
            for (std::size_t i = 0; i < count && at < records.size(); ++i)
                log->pending.push_back(records[at++]);
            if (cycle % 7 == 3 && at > 0) {
                const SessionID gone = records[random.below(at)].session;
                log->withdrawn.push_back(gone);
                withdrawnOnes.emplace_back(tool, gone);
            }
            if (cycle % 11 == 5 && !withdrawnOnes.empty()) {
                // A withdrawn session's log comes back, whole.
                const auto [whose, back] = withdrawnOnes[random.below(withdrawnOnes.size())];
                if (whose == tool) {
                    for (std::size_t i = 0; i < at; ++i) {
                        if (records[i].session == back)
                            log->pending.push_back(records[i]);
                    }
                }
            }
            if (cycle % 9 == 4)
                log->seenOnly.push_back("seen-only-" + std::to_string(cycle));
        }
        // Each engine must see every change: hand the same changes to both.
        std::map<ToolID, ChangingLog> given;
        for (auto& [tool, log] : logs)
            given[tool] = *log;
        const auto a = onlyChanged.snapshots(bothTools(), now).get();
        for (auto& [tool, log] : logs)
            *log = given[tool];
        const auto b = everything.snapshots(bothTools(), now).get();
        ASSERT_EQ(a, b) << "cycle " << cycle;
        ASSERT_EQ(HistoryStore::days(folder.path("changed.sqlite3"), "", ""),
                  HistoryStore::days(folder.path("whole.sqlite3"), "", ""))
            << "cycle " << cycle;
    }
    EXPECT_EQ(whole->onlyChanged, 0);
    EXPECT_GT(told->onlyChanged, 2 * told->whole) << "most records hold only what changed";
    EXPECT_EQ(told->changesAlone, told->onlyChanged)
        << "the sources name the entries that changed: no pass over the others";
}

// --- a crash mid-write --------------------------------------------------------------------

TEST(History, AKillDuringWritesLosesAtMostTheWriteUnderWay) {
    TemporaryFolder state;
    const fs::path path = state.root() / "history.sqlite3";
    // The file is kept from round to round, so the later writers start from a database whose last
    // user was killed.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The number of the last write the child reported as finished.
        std::int64_t done = 0;
        {
            test::ChildProcess writer(KELVARA_HISTORY_WRITER, {path.native(), "/home/someone"});
            // Killed at a different point of a write each round.
            const int writes = 5 + round * 7;
            for (int i = 0; i < writes; ++i) {
                auto line = writer.readLine(20s);
                ASSERT_TRUE(line) << writer.errors();
                done = std::stoll(*line);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(700 * round));
            ::kill(writer.pid(), SIGKILL);
            // The expected status, 137, confirms that the child died of the signal and did not end
            // by itself earlier.
            ASSERT_EQ(writer.wait(10s), 128 + SIGKILL);
            // Lines printed before the kill may still be waiting in the pipe. Without reading
            // them, done would lag behind and the last check would fail for a correct file.
            while (auto line = writer.readLine(0ms))
                done = std::stoll(*line);
        }
        // Opened for writing because SQLite may have to recover the write-ahead log that the
        // killed process left behind.
        SqliteDatabase db(path, SqliteDatabase::Mode::readWriteCreate);
        EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
        // The 30 earlier sessions hold 1000 tokens and upwards, one more each: 30 * 1000 + (0 + 1
        // + ... + 29) = 30435. A kill must not touch these older rows.
        EXPECT_EQ(db.value("SELECT COUNT(*) || ' ' || SUM(tokens) FROM session_days"
                           " WHERE session LIKE 'earlier-%'"),
                  "30 " + std::to_string(30 * 1000 + 29 * 30 / 2));
        // Each write is whole or absent: today's sessions all hold one write's number.
        const std::string today = db.value(
            "SELECT COUNT(*) || ' ' || MIN(tokens) || ' ' || MAX(tokens) FROM session_days"
            " WHERE session LIKE 'today-%'");
        std::istringstream fields(today);
        std::int64_t count = 0, low = 0, high = 0;
        fields >> count >> low >> high;
        EXPECT_EQ(count, 200);
        EXPECT_EQ(low, high) << today;
        // One more than done is right as well: the child can be killed after its write is
        // committed but before it reports it. After a reported 12, the file may hold 12 or 13, but
        // 11 would mean that a finished write was lost.
        EXPECT_TRUE(low == done || low == done + 1) << today << " after write " << done;
    }
}

}  // namespace
}  // namespace kelvara
