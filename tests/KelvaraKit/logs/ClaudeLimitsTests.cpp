#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "ClaudeCodeSource.hpp"
#include "ClaudeLimits.hpp"
#include "PseudoTerminal.hpp"
#include "TemporaryFolder.hpp"

namespace kelvara {
namespace {

using ClaudeLimits::Observation;
using ClaudeLimits::Window;
using test::TemporaryFolder;

constexpr double now = 1797620000;  // the moment the status line ran

// What Claude Code pipes to its status-line command, with its limits as given.
std::string statusLine(const std::string& rateLimits) {
    std::string text =
        R"({"session_id":"5a1c0e2b-1111-4222-8333-444455556666","transcript_path":"/t.jsonl",)"
        R"("model":{"id":"claude-x","display_name":"X"},"cost":{"total_cost_usd":0.1},)"
        R"("context_window":{"used":1200})";
    if (!rateLimits.empty())
        text += R"(,"rate_limits":)" + rateLimits;
    return text + "}";
}

const std::string bothWindows = R"({"five_hour":{"used_percentage":37,"resets_at":1797624154},)"
                                R"("seven_day":{"used_percentage":12.5,"resets_at":1797917154}})";

TEST(ClaudeLimits, ReadsTheWindowsOfAStatusLineInput) {
    auto observation = ClaudeLimits::fromStatusLine(statusLine(bothWindows), now);
    ASSERT_TRUE(observation);
    const std::string session = "5a1c0e2b-1111-4222-8333-444455556666";
    EXPECT_EQ(observation->fiveHour, (Window{37, 1797624154, now, session}));
    EXPECT_EQ(observation->sevenDay, (Window{12.5, 1797917154, now, session}));
    auto limits = observation->rateLimits();
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->primary, (RateLimit{37, 18000, 1797624154}));
    EXPECT_EQ(limits->secondary, (RateLimit{12.5, 604800, 1797917154}));
    EXPECT_EQ(limits->observedAt, now);

    // One window only (the other unknown yet, or past its reset).
    auto week = ClaudeLimits::fromStatusLine(
        statusLine(R"({"seven_day":{"used_percentage":80,"resets_at":1797917154}})"), now);
    ASSERT_TRUE(week);
    EXPECT_FALSE(week->fiveHour);
    ASSERT_TRUE(week->sevenDay);
    EXPECT_EQ(week->sevenDay->usedPercent, 80);
}

TEST(ClaudeLimits, InputWithoutUsableLimitsGivesNone) {
    const std::string full = statusLine(bothWindows);
    const std::string cases[] = {
        "",
        "not json",
        "[1,2,3]",
        statusLine(""),  // an API-key login: no rate_limits at all
        statusLine("{}"),
        statusLine("null"),
        statusLine(R"({"five_hour":null,"seven_day":"12%"})"),
        statusLine(R"({"five_hour":{"used_percentage":"37","resets_at":1797624154}})"),
        statusLine(R"({"five_hour":{"used_percentage":37}})"),
        full.substr(0, full.size() - 1),  // cut short at a few places
        full.substr(0, full.size() / 2),
        full.substr(0, full.find("1797624154") + 4),
        std::string(ClaudeLimits::inputLimit + 1, ' ') + full,  // over the bound
    };
    for (const auto& input : cases) {
        EXPECT_FALSE(ClaudeLimits::fromStatusLine(input, now)) << input.substr(0, 200);
    }
}

Observation observed(double at, std::optional<double> fiveHour, std::optional<double> week) {
    Observation observation;
    if (fiveHour)
        observation.fiveHour = Window{*fiveHour, at + 3600, at, "s"};
    if (week)
        observation.sevenDay = Window{*week, at + 86400, at, "s"};
    return observation;
}

TEST(ClaudeLimits, ANewerObservationWinsPerWindow) {
    TemporaryFolder tree;
    const auto file = tree.path("state/kelvara/claude-limits.json");
    EXPECT_FALSE(ClaudeLimits::read(file));

    using enum ClaudeLimits::RecordResult;
    EXPECT_EQ(ClaudeLimits::record(file, observed(now, 40, 10)), written);
    EXPECT_EQ(ClaudeLimits::read(file), observed(now, 40, 10));
    // An older one (a session whose status line ran earlier and wrote later) is kept out.
    EXPECT_EQ(ClaudeLimits::record(file, observed(now - 5, 30, 5)), unchanged);
    EXPECT_EQ(ClaudeLimits::read(file), observed(now, 40, 10));
    // A newer one with only the five-hour window keeps the stored week.
    EXPECT_EQ(ClaudeLimits::record(file, observed(now + 60, 45, std::nullopt)), written);
    Observation expected = observed(now + 60, 45, std::nullopt);
    expected.sevenDay = observed(now, 40, 10).sevenDay;
    EXPECT_EQ(ClaudeLimits::read(file), expected);
    EXPECT_EQ(ClaudeLimits::read(file)->observedAt(), now + 60);

    // The folder is private; a session id with quotes and control bytes survives the trip.
    struct stat info {};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    Observation odd = observed(now + 120, 50, 20);
    odd.fiveHour->session = "a\"b\\c\n\x01";
    ASSERT_EQ(ClaudeLimits::record(file, odd), written);
    EXPECT_EQ(ClaudeLimits::read(file)->fiveHour, odd.fiveHour);
}

TEST(ClaudeLimits, AnObservationFromTheFutureWaitsItsTurnAndDoesNotBlockThePresent) {
    TemporaryFolder tree;
    const auto file = tree.path("claude-limits.json");
    using enum ClaudeLimits::RecordResult;
    // Recorded while the clock was a day ahead; then the clock is put right.
    const double ahead = now + 86400;
    ASSERT_EQ(ClaudeLimits::record(file, observed(ahead, 90, 50)), written);
    EXPECT_FALSE(ClaudeLimits::read(file)->due(now).rateLimits());

    // The present is recorded and in force; the day-ahead one waits aside for its time.
    ASSERT_EQ(ClaudeLimits::record(file, observed(now, 40, 10)), written);
    auto stored = ClaudeLimits::read(file);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->due(now), observed(now, 40, 10));
    EXPECT_EQ(stored->due(ahead), observed(ahead, 90, 50));
    EXPECT_EQ(stored->observedAt(), now);
    ASSERT_EQ(ClaudeLimits::record(file, observed(now + 60, 41, 11)), written);
    EXPECT_EQ(ClaudeLimits::read(file)->due(now + 60), observed(now + 60, 41, 11));
    EXPECT_EQ(ClaudeLimits::read(file)->fiveHourLater, observed(ahead, 90, 50).fiveHour);

    // Once its time has passed, the next observation replaces it.
    ASSERT_EQ(ClaudeLimits::record(file, observed(ahead + 5, 20, 5)), written);
    EXPECT_EQ(ClaudeLimits::read(file), observed(ahead + 5, 20, 5));

    // The source reports what is due as of the moment it is asked.
    ASSERT_EQ(ClaudeLimits::record(file, observed(now + 2 * 86400, 99, 99)), written);
    ASSERT_EQ(ClaudeLimits::record(file, observed(now + 120, 42, 12)), written);
    tree.write(".claude/projects/p/s.jsonl", "");
    ClaudeCodeSource source(ClaudeCodeSource::defaultRoots(tree.root()), file);
    source.refresh();
    ASSERT_TRUE(source.limits(now + 120));
    EXPECT_EQ(source.limits(now + 120)->primary->usedPercent, 42);
    EXPECT_EQ(source.limits(now + 2 * 86400)->primary->usedPercent, 99);
}

TEST(ClaudeLimits, WhatIsNotARegularFileIsReadAsNoneWithoutWaiting) {
    TemporaryFolder tree;
    test::PseudoTerminal terminal;
    const auto fifo = tree.path("fifo.json");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto regular = tree.write("regular.json", ClaudeLimits::encode(observed(now, 40, 10)));
    std::filesystem::create_symlink(terminal.path(), tree.path("terminal-link.json"));
    std::filesystem::create_symlink(regular, tree.path("link.json"));
    std::filesystem::create_directory(tree.path("folder.json"));
    const std::filesystem::path cases[] = {fifo, terminal.path(), tree.path("terminal-link.json"),
                                           tree.path("link.json"), tree.path("folder.json")};
    for (const auto& file : cases) {
        auto reading = std::async(std::launch::async, [&] { return ClaudeLimits::read(file); });
        const bool done = reading.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        if (!done) {
            // Let the blocked reader go: a writer that comes and goes, a terminal unplugged.
            int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0)
                ::close(writer);
            terminal.unplug();
        }
        EXPECT_TRUE(done) << file << " kept its reader waiting";
        EXPECT_FALSE(reading.get()) << file;
    }
    EXPECT_TRUE(ClaudeLimits::read(regular));
    // The status line's recording reads under its lock: it must not wait either, and it
    // puts a file of its own in the FIFO's place.
    EXPECT_EQ(ClaudeLimits::record(fifo, observed(now, 40, 10)),
              ClaudeLimits::RecordResult::written);
    EXPECT_EQ(ClaudeLimits::read(fifo), observed(now, 40, 10));
}

TEST(ClaudeLimits, AFileThatIsNotOursReadsAsNoneAndIsReplaced) {
    TemporaryFolder tree;
    const std::string foreign[] = {"", "garbage", R"({"version":2,"five_hour":{}})",
                                   ClaudeLimits::encode(observed(now, 40, 10)).substr(0, 50),
                                   std::string(100000, '{')};
    for (const auto& content : foreign) {
        const auto file = tree.write("claude-limits.json", content);
        EXPECT_FALSE(ClaudeLimits::read(file)) << content.substr(0, 60);
        EXPECT_EQ(ClaudeLimits::record(file, observed(now, 40, 10)),
                  ClaudeLimits::RecordResult::written);
        EXPECT_EQ(ClaudeLimits::read(file), observed(now, 40, 10));
    }
}

TEST(ClaudeLimits, AStuckWriterMakesOthersGiveUpNotWait) {
    TemporaryFolder tree;
    const auto file = tree.path("claude-limits.json");
    int lock = ::open((file.native() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ClaudeLimits::record(file, observed(now, 40, 10)),
              ClaudeLimits::RecordResult::failed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ::close(lock);
    EXPECT_EQ(ClaudeLimits::record(file, observed(now, 40, 10)),
              ClaudeLimits::RecordResult::written);
}

// Writers in separate processes, as concurrent Claude Code sessions run their status lines.
TEST(ClaudeLimits, ConcurrentWritersKeepTheNewestAndNeverTearTheFile) {
    TemporaryFolder tree;
    const auto file = tree.path("state/claude-limits.json");
    constexpr int writers = 6;
    constexpr int rounds = 40;
    std::vector<pid_t> children;
    for (int k = 0; k < writers; ++k) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each writer's times interleave with the others', a tenth of a second apart
            // (well within `futureSlack`: no clock went back); the largest is writer 0's first.
            for (int i = 0; i < rounds; ++i) {
                const double at = now + ((rounds - i) * writers - k) / 10.0;
                ClaudeLimits::record(file, observed(at, k, i));
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    int reads = 0;
    bool torn = false;
    for (bool running = true; running;) {
        running = false;
        for (pid_t pid : children) {
            if (::waitpid(pid, nullptr, WNOHANG) == 0)
                running = true;
        }
        std::error_code error;
        if (std::filesystem::exists(file, error)) {
            torn = torn || !ClaudeLimits::read(file);
            ++reads;
        }
    }
    for (pid_t pid : children)
        ::waitpid(pid, nullptr, 0);
    EXPECT_FALSE(torn) << "a reader saw a partly written file";
    EXPECT_GT(reads, 0);
    // The newest of all is writer 0's first round.
    EXPECT_EQ(ClaudeLimits::read(file), observed(now + rounds * writers / 10.0, 0, 0));
}

TEST(ClaudeLimits, AWriterKilledAtAnyMomentLeavesAWholeFile) {
    TemporaryFolder tree;
    const auto file = tree.path("claude-limits.json");
    ASSERT_EQ(ClaudeLimits::record(file, observed(now, 1, 1)), ClaudeLimits::RecordResult::written);
    for (int attempt = 0; attempt < 8; ++attempt) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 1;; ++i)
                ClaudeLimits::record(file, observed(now + attempt * 1e6 + i, i % 100, i % 7));
        }
        ::usleep(static_cast<useconds_t>(2000 + attempt * 1500));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        auto left = ClaudeLimits::read(file);
        ASSERT_TRUE(left) << "attempt " << attempt;
        // The lock died with its holder: the next writer gets in at once.
        const double later = now + (attempt + 1) * 1e6 - 1;
        EXPECT_EQ(ClaudeLimits::record(file, observed(later, 50, 5)),
                  ClaudeLimits::RecordResult::written);
        EXPECT_EQ(ClaudeLimits::read(file), observed(later, 50, 5));
    }
}

// The Claude Code source takes the recorded limits as the tool's reported ones.
TEST(ClaudeLimits, TheClaudeCodeSourceReportsTheRecordedLimits) {
    TemporaryFolder tree;
    tree.write(".claude/projects/p/s.jsonl", "");
    const auto file = tree.path("state/claude-limits.json");
    ClaudeCodeSource source(ClaudeCodeSource::defaultRoots(tree.root()), file);
    const Calendar utc = Calendar::utc();

    source.refresh();
    EXPECT_FALSE(source.limits(now));
    auto estimated = source.snapshot(now, utc);
    EXPECT_FALSE(estimated.windowUsedPercent);
    EXPECT_FALSE(estimated.weekUsedPercent);

    ASSERT_EQ(ClaudeLimits::record(file, observed(now, 37, 12)),
              ClaudeLimits::RecordResult::written);
    source.refresh();
    auto reported = source.snapshot(now + 60, utc);
    EXPECT_EQ(reported.windowUsedPercent, 37);
    EXPECT_EQ(reported.windowResetsIn, 3600 - 60);
    EXPECT_EQ(reported.weekUsedPercent, 12);
    EXPECT_EQ(reported.weekResetsIn, 86400 - 60);
    EXPECT_EQ(reported.limitsObservedAt, now);
    // As of a moment before the observation, it is not in force yet.
    EXPECT_FALSE(source.limits(now - 1));

    // Past its reset, a window reads 0% until it is observed again.
    auto lapsed = source.snapshot(now + 7200, utc);
    EXPECT_EQ(lapsed.windowUsedPercent, 0);
    EXPECT_EQ(lapsed.windowResetsIn, -1);
    EXPECT_EQ(lapsed.weekUsedPercent, 12);

    // A new observation is picked up on the next refresh; a removed file takes them away.
    ASSERT_EQ(ClaudeLimits::record(file, observed(now + 7200, 3, 14)),
              ClaudeLimits::RecordResult::written);
    source.refresh();
    EXPECT_EQ(source.snapshot(now + 7200, utc).windowUsedPercent, 3);
    std::filesystem::remove(file);
    source.refresh();
    EXPECT_FALSE(source.limits(now + 7200));
}

}  // namespace
}  // namespace kelvara
