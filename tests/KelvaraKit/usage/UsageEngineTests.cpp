/*
 * Drives a UsageEngine with fake sources and checks which tools it reads, in what order and on
 * which thread it answers, and what a failure costs. A Fixture holds one FakeLog per tool, and its
 * factory gives the engine FakeSources that share those logs with the test. A test fills a log,
 * asks for snapshots, waits for the answer and then looks at the result and the counters. The
 * logs' plain fields have no lock, so tests change them between requests, and waiting for one
 * request orders its work before the test's next step.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "UsageEngine.hpp"

namespace kelvara {
namespace {

// Each entry counts one token, so in these tests lifetimeTokens equals the number of entries a
// source has read.
std::vector<UsageEntry> at(std::initializer_list<double> ts, const char* session = "s") {
    std::vector<UsageEntry> out;
    for (double t : ts)
        out.push_back(UsageEntry{t, session, 1, 0, 0});
    return out;
}

// A source whose log is a list the test appends to; it counts its refreshes.
struct FakeLog {
    bool installed = true;
    // The next call of this one throws (once): "isInstalled", "refresh" or "limits" (which
    // building the snapshot asks).
    std::string throwsIn;
    // Entries not read yet. A refresh moves them into the source, so what a tool left out of a
    // request has here stays until it is read.
    std::vector<UsageEntry> pending;
    std::vector<std::string> notices;  // what the next refresh has to tell
    std::atomic<int> refreshes{0};
    // When set, a refresh waits until it is released (a first read that takes long).
    std::shared_ptr<std::promise<void>> release;
};

// What was read lives in the source, what is still to be read in the shared log. A second source
// made for the same tool therefore starts empty, which lets a test notice if the engine did not
// keep its sources.
class FakeSource final : public UsageSource {
public:
    FakeSource(ToolID tool, std::shared_ptr<FakeLog> log) : tool_(tool), log_(std::move(log)) {}
    ToolID tool() const override { return tool_; }
    bool isInstalled() const override {
        throwIfAsked("isInstalled");
        return log_->installed;
    }
    const std::vector<UsageEntry>& entries() const override { return entries_; }
    std::optional<RateLimits> limits(double) const override {
        throwIfAsked("limits");
        return std::nullopt;
    }
    void refresh() override {
        // Throwing comes before anything is taken from the log, so a failed refresh loses nothing
        // and the next one finds the same pending entries.
        throwIfAsked("refresh");
        // The exchange clears the log's pointer before waiting, so a later refresh does not wait,
        // and the local copy keeps the promise alive until it is released.
        if (auto release = std::exchange(log_->release, nullptr))
            release->get_future().wait();
        // Counted after the wait: a refresh that threw or is still held up does not show in the
        // counter.
        ++log_->refreshes;
        merge(entries_, std::move(log_->pending));
        // A moved-from vector need not be empty; clearing it keeps the next refresh from reading
        // the same entries again.
        log_->pending.clear();
        for (auto& notice : std::exchange(log_->notices, {}))
            notices_.push_back(std::move(notice));
    }
    // Handing the list over empties it, so a notice can be taken once.
    std::vector<std::string> takeNotices() override { return std::exchange(notices_, {}); }

private:
    void throwIfAsked(const char* step) const {
        if (log_->throwsIn == step) {
            // Cleared before the throw, so the same step succeeds the next time. This works in a
            // const method because the log is reached through a pointer.
            log_->throwsIn.clear();
            throw std::runtime_error(step);
        }
    }

    ToolID tool_;
    std::shared_ptr<FakeLog> log_;
    std::vector<UsageEntry> entries_;
    std::vector<std::string> notices_;
};

// Claude Code and Codex installed; the table's other tools have sources that find nothing
// installed. Every log is made up front: the engine's threads only look them up.
std::map<ToolID, std::shared_ptr<FakeLog>> fakeLogs() {
    std::map<ToolID, std::shared_ptr<FakeLog>> logs;
    for (ToolID tool : ToolID::allCases()) {
        logs[tool] = std::make_shared<FakeLog>();
        logs[tool]->installed = tool == ToolID::claudeCode || tool == ToolID::codex;
    }
    return logs;
}

// The factory captures this, so a Fixture must stay in place and outlive the engine; the tests
// declare it before the engine, which is then destroyed first.
struct Fixture {
    std::map<ToolID, std::shared_ptr<FakeLog>> logs = fakeLogs();
    std::atomic<int> made{0};

    SourceFactory factory() {
        return [this](ToolID tool) {
            ++made;
            return std::make_unique<FakeSource>(tool, logs[tool]);
        };
    }
    std::unique_ptr<UsageEngine> engine() {
        // A fixed UTC calendar keeps day, week and month limits independent of the machine's time
        // zone.
        return std::make_unique<UsageEngine>(factory(), [] { return Calendar::utc(); });
    }
};

// Noon in UTC, so entries a few seconds earlier fall on the same day.
constexpr double now = 1768392000;

std::vector<ToolID> toolsOf(const std::vector<UsageSnapshot>& snapshots) {
    std::vector<ToolID> out;
    for (const auto& s : snapshots)
        out.push_back(s.tool);
    return out;
}

TEST(UsageEngine, RefreshesOnlyRequestedInstalledSourcesInSourceOrder) {
    struct Case {
        const char* name;
        std::set<ToolID> requested;
        bool claudeInstalled;
        bool codexInstalled;
        std::vector<ToolID> expected;
    };
    const Case cases[] = {
        {"codex only", {ToolID::codex}, true, true, {ToolID::codex}},
        {"both, claude installed",
         {ToolID::codex, ToolID::claudeCode},
         true,
         false,
         {ToolID::claudeCode}},
        {"both installed",
         {ToolID::codex, ToolID::claudeCode},
         true,
         true,
         {ToolID::claudeCode, ToolID::codex}},
        {"nothing requested", {}, true, true, {}},
    };
    for (const auto& c : cases) {
        Fixture fixture;
        fixture.logs[ToolID::claudeCode]->installed = c.claudeInstalled;
        fixture.logs[ToolID::codex]->installed = c.codexInstalled;
        fixture.logs[ToolID::claudeCode]->pending = at({now - 10});
        auto engine = fixture.engine();
        auto result = engine->snapshots(c.requested, now).get();
        EXPECT_EQ(toolsOf(result), c.expected) << c.name;
        // Goes over the whole table, so a refresh of a tool that was not requested or is not
        // installed is caught too.
        for (ToolID tool : ToolID::allCases()) {
            bool included = c.requested.contains(tool) && fixture.logs[tool]->installed;
            EXPECT_EQ(fixture.logs[tool]->refreshes, included ? 1 : 0)
                << c.name << " " << tool.rawValue();
        }
    }
}

TEST(UsageEngine, KeepsWhatSourcesReadBetweenCalls) {
    Fixture fixture;
    auto engine = fixture.engine();
    fixture.logs[ToolID::claudeCode]->pending = at({now - 100, now - 50});
    auto first = engine->snapshots({ToolID::claudeCode}, now).get();
    auto second = engine->snapshots({ToolID::claudeCode}, now).get();
    ASSERT_EQ(first.size(), 1u);
    // The first refresh emptied the log, so the second can show the same two tokens only if the
    // engine kept the source and its entries.
    EXPECT_EQ(first, second);
    EXPECT_EQ(second[0].lifetimeTokens, 2);

    // An excluded source keeps its entries and is not read until included again.
    fixture.logs[ToolID::claudeCode]->pending = at({now - 10});
    EXPECT_TRUE(engine->snapshots({ToolID::codex}, now).get()[0].tool == ToolID::codex);
    // Still 2, from the first two requests: the request for Codex did not read this log. The entry
    // waiting there brings the total to 3 below.
    EXPECT_EQ(fixture.logs[ToolID::claudeCode]->refreshes, 2);
    auto third = engine->snapshots({ToolID::claudeCode}, now).get();
    EXPECT_EQ(third[0].lifetimeTokens, 3);
}

// At start the first tool read is shown before a slow one is in; later requests, with
// both read before, give no such preview.
TEST(UsageEngine, TheFirstSourceToFinishItsFirstReadIsPreviewed) {
    Fixture fixture;
    auto engine = fixture.engine();
    fixture.logs[ToolID::claudeCode]->release = std::make_shared<std::promise<void>>();
    // The test needs its own pointer, because the refresh takes the one in the log.
    auto releaseClaude = fixture.logs[ToolID::claudeCode]->release;
    fixture.logs[ToolID::codex]->pending = at({now - 5});
    std::promise<UsageEngine::Snapshots> previewed;
    std::promise<UsageEngine::Snapshots> completed;
    const std::set<ToolID> both{ToolID::claudeCode, ToolID::codex};
    // Claude Code comes first in source order and is held up, so reading the tools one after the
    // other in that order would never reach Codex and give no preview. Each promise can be set
    // once; a second preview would make set_value throw.
    engine->snapshots(
        both, now, [&](UsageEngine::Snapshots all) { completed.set_value(std::move(all)); },
        [&](UsageEngine::Snapshots first) { previewed.set_value(std::move(first)); });
    auto previewFuture = previewed.get_future();  // while Claude Code still reads
    if (previewFuture.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        // Released before FAIL leaves the test, since the refresh would otherwise go on waiting
        // without end.
        releaseClaude->set_value();
        FAIL() << "no preview while a source still read";
    }
    auto preview = previewFuture.get();
    ASSERT_EQ(toolsOf(preview), std::vector<ToolID>{ToolID::codex});
    EXPECT_EQ(preview[0].lifetimeTokens, 1);
    releaseClaude->set_value();
    EXPECT_EQ(toolsOf(completed.get_future().get()),
              (std::vector<ToolID>{ToolID::claudeCode, ToolID::codex}));

    std::atomic<int> previews{0};
    std::promise<void> done;
    engine->snapshots(
        both, now, [&](UsageEngine::Snapshots) { done.set_value(); },
        [&](UsageEngine::Snapshots) { ++previews; });
    done.get_future().wait();
    // The same two tools and callbacks as before; the difference is that both have had their first
    // read.
    EXPECT_EQ(previews, 0);
}

TEST(UsageEngine, InstalledToolsAsksFreshSourcesAndTouchesNone) {
    struct Case {
        bool claude;
        bool codex;
        std::vector<ToolID> expected;
    };
    for (const auto& c : {Case{true, true, {ToolID::claudeCode, ToolID::codex}},
                          Case{true, false, {ToolID::claudeCode}},
                          Case{false, true, {ToolID::codex}}, Case{false, false, {}}}) {
        Fixture fixture;
        fixture.logs[ToolID::claudeCode]->installed = c.claude;
        fixture.logs[ToolID::codex]->installed = c.codex;
        auto engine = fixture.engine();
        // The engine's own sources are already counted here, so the difference below is what
        // installedTools() makes when called from the test's thread: one source per tool of the
        // table.
        int madeByEngine = fixture.made;
        EXPECT_EQ(engine->installedTools(), c.expected);
        EXPECT_EQ(fixture.made, madeByEngine + static_cast<int>(ToolID::allCases().size()));
        EXPECT_EQ(fixture.logs[ToolID::claudeCode]->refreshes, 0);
    }
}

// The app asks every cycle, on the engine's thread: the engine's own sources answer, none
// is made, and a tool whose folder appears or goes is seen at the next asking.
TEST(UsageEngine, InstalledToolsOnTheEnginesThreadAsksItsOwnSources) {
    Fixture fixture;
    fixture.logs[ToolID::claudeCode]->installed = false;
    fixture.logs[ToolID::codex]->installed = true;
    auto engine = fixture.engine();
    const int madeByEngine = fixture.made;
    // Runs the question as a job on the engine's thread and waits for the answer, which is why
    // capturing the local promise by reference works.
    const auto onEngine = [&engine] {
        std::promise<std::vector<ToolID>> answer;
        engine->submit([&] { answer.set_value(engine->installedTools()); });
        return answer.get_future().get();
    };
    EXPECT_EQ(onEngine(), std::vector<ToolID>{ToolID::codex});
    fixture.logs[ToolID::claudeCode]->installed = true;
    fixture.logs[ToolID::codex]->installed = false;
    EXPECT_EQ(onEngine(), std::vector<ToolID>{ToolID::claudeCode});
    // Checked before the next line, whose call comes from the test's thread and makes sources of
    // its own.
    EXPECT_EQ(fixture.made, madeByEngine);
    EXPECT_EQ(engine->installedTools(), std::vector<ToolID>{ToolID::claudeCode});
    EXPECT_EQ(fixture.logs[ToolID::claudeCode]->refreshes, 0);
}

TEST(UsageEngine, RunsOffTheCallersThreadOneRequestAtATime) {
    Fixture fixture;
    auto engine = fixture.engine();
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> done{0};
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> onCallerThread{false};
    for (int i = 0; i < 20; ++i) {
        // The callbacks refer to locals of the test. The empty request after the loop is waited
        // for, so they have all run before the locals go away.
        engine->snapshots({ToolID::claudeCode, ToolID::codex}, now, [&](UsageEngine::Snapshots) {
            if (++running > 1)
                ++overlaps;
            if (std::this_thread::get_id() == caller)
                onCallerThread = true;
            // Holds the callback open for a moment, so that a second one running at the same time
            // would be seen in the running counter.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            --running;
            ++done;
        });
    }
    engine->snapshots({}, now).get();  // queued after the others
    EXPECT_EQ(done, 20);
    EXPECT_EQ(overlaps, 0);
    EXPECT_FALSE(onCallerThread);
}

TEST(UsageEngine, ASourceThatThrowsGivesNoSnapshotThatTimeAndTheEngineGoesOn) {
    const std::set<ToolID> both{ToolID::claudeCode, ToolID::codex};
    for (const char* step : {"isInstalled", "refresh", "limits"}) {
        for (ToolID failing : both) {
            SCOPED_TRACE(std::string(step) + " of " + std::string(failing.rawValue()));
            Fixture fixture;
            auto engine = fixture.engine();
            for (ToolID tool : ToolID::allCases())
                fixture.logs[tool]->pending = at({now - 10});
            fixture.logs[failing]->throwsIn = step;
            const ToolID other = failing == ToolID::codex ? ToolID::claudeCode : ToolID::codex;
            // No earlier snapshot exists to fall back on, so the failing tool is left out rather
            // than shown empty.
            EXPECT_EQ(toolsOf(engine->snapshots(both, now).get()), std::vector<ToolID>{other});
            // Asked again, it reads what it missed.
            const auto again = engine->snapshots(both, now).get();
            ASSERT_EQ(toolsOf(again), (std::vector<ToolID>{ToolID::claudeCode, ToolID::codex}));
            // One token each, neither 0 nor 2. After a failed "refresh" the entry was still in the
            // log; after a failed "limits" it was already in the source and must not be read
            // twice.
            EXPECT_EQ(again[0].lifetimeTokens, 1);
            EXPECT_EQ(again[1].lifetimeTokens, 1);
        }
    }
}

TEST(UsageEngine, ASourceThatFailsLaterKeepsItsLastSnapshot) {
    const std::set<ToolID> both{ToolID::claudeCode, ToolID::codex};
    for (const char* step : {"refresh", "limits"}) {
        SCOPED_TRACE(step);
        Fixture fixture;
        auto engine = fixture.engine();
        std::vector<std::set<ToolID>> failures;  // written on the engine's thread, read after get()
        engine->setFailureObserver(
            [&failures](std::set<ToolID> tools) { failures.push_back(tools); });
        for (ToolID tool : ToolID::allCases())
            fixture.logs[tool]->pending = at({now - 10});
        // This successful request gives both tools a snapshot that a later failure can fall back
        // on.
        ASSERT_EQ(engine->snapshots(both, now).get().size(), 2u);

        for (ToolID tool : ToolID::allCases())
            fixture.logs[tool]->pending = at({now - 5});
        fixture.logs[ToolID::codex]->throwsIn = step;
        const auto failed = engine->snapshots(both, now).get();
        ASSERT_EQ(toolsOf(failed), (std::vector<ToolID>{ToolID::claudeCode, ToolID::codex}));
        EXPECT_EQ(failed[0].lifetimeTokens, 2);  // the other goes on
        // With "limits" the source has already taken in the second entry, but the snapshot that
        // would count it was not finished, so the old total of 1 stands until the next request
        // gives 2.
        EXPECT_EQ(failed[1].lifetimeTokens, 1);  // the last snapshot, not an empty one

        const auto again = engine->snapshots(both, now).get();
        ASSERT_EQ(again.size(), 2u);
        EXPECT_EQ(again[1].lifetimeTokens, 2);
        // Each request says which of its tools failed: none, Codex, none.
        EXPECT_EQ(failures, (std::vector<std::set<ToolID>>{{}, {ToolID::codex}, {}}));
    }
}

TEST(UsageEngine, WhatASourceHasToTellReachesTheObserverOnce) {
    Fixture fixture;
    auto engine = fixture.engine();
    std::vector<std::string> told;  // written on the engine's thread, read after get()
    engine->setNoticeObserver([&told](std::vector<std::string> notices) {
        // Appends instead of replacing, so a notice delivered again by the second request would
        // show up as a second element.
        told.insert(told.end(), notices.begin(), notices.end());
    });
    const std::set<ToolID> both{ToolID::claudeCode, ToolID::codex};
    fixture.logs[ToolID::codex]->notices = {"Codex wrote a file Kelvara does not understand: x"};
    engine->snapshots(both, now).get();
    engine->snapshots(both, now).get();
    EXPECT_EQ(told, std::vector<std::string>{"Codex wrote a file Kelvara does not understand: x"});
}

TEST(UsageEngine, AThrowingFactoryOrCompletionEndsNeitherTheEngineNorItsCaller) {
    Fixture fixture;
    fixture.logs[ToolID::codex]->pending = at({now - 10});
    auto factory = fixture.factory();
    bool failing = true;
    // The engine is built while failing is true, so it gets no source for Claude Code. The lambda
    // refers to failing and factory, which must therefore be declared before the engine.
    UsageEngine engine([&](ToolID tool) -> std::unique_ptr<UsageSource> {
        if (tool == ToolID::claudeCode && failing)
            throw std::runtime_error("no source");
        return factory(tool);
    });
    // installedTools() runs on the caller's thread: a failing factory is a tool not there.
    EXPECT_EQ(engine.installedTools(), std::vector<ToolID>{ToolID::codex});
    failing = false;
    // Called from the test's thread, this makes new sources and so finds both tools, although the
    // engine's own set still lacks Claude Code.
    EXPECT_EQ(engine.installedTools(), (std::vector<ToolID>{ToolID::claudeCode, ToolID::codex}));

    // An int is no std::exception, so a handler for that type alone would miss it, and an
    // exception leaving a thread's function ends the program.
    engine.snapshots({ToolID::codex}, now, [](UsageEngine::Snapshots) { throw 1; });
    const auto after = engine.snapshots({ToolID::claudeCode, ToolID::codex}, now).get();
    EXPECT_EQ(toolsOf(after),
              std::vector<ToolID>{ToolID::codex});  // made without Claude Code's source
    // The entry was read by the request whose completion threw; it is still counted afterwards.
    EXPECT_EQ(after[0].lifetimeTokens, 1);
}

TEST(UsageEngine, SnapshotsCarryTheToolsSpendingOnceGivenPrices) {
    Fixture fixture;
    auto engine = fixture.engine();
    constexpr double day = 86400;  // `now` is 2026-01-14T12:00Z
    const auto sonnet = [](double time, TokenCounts counts) {
        return UsageEntry(time, "s", counts, "claude-sonnet-4-5-20250929", "/src/app");
    };
    fixture.logs[ToolID::claudeCode]->pending = {
        sonnet(now - 15 * day, {0, 0, 0, 0, 2'000'000}),  // last month
        sonnet(now - 12 * day, {0, 0, 0, 0, 1'000'000}),  // this month, not this week
        sonnet(now - 10, {100'000, 0, 0, 0, 0}),
    };
    auto snapshots = engine->snapshots({ToolID::claudeCode}, now).get();
    EXPECT_FALSE(snapshots.at(0).spending);

    // Nothing new is pending after this: the entries read earlier are priced from what the source
    // kept.
    engine->setPrices(PriceTable::pinned());
    snapshots = engine->snapshots({ToolID::claudeCode}, now).get();
    ASSERT_TRUE(snapshots.at(0).spending);
    // Refers into the snapshots vector, which is assigned anew further down, so it must not be
    // used after that.
    const ToolSpending& spent = *snapshots[0].spending;
    EXPECT_NEAR(spent.today.dollars, 0.3, 1e-9);
    // The first count costs 3 dollars a million, so 100,000 make 0.30 today. The fifth costs 15,
    // so the million of 2 January adds 15.00 and the month comes to 15.30; the two million of 30
    // December stay out.
    EXPECT_NEAR(spent.month.dollars, 15.3, 1e-9);
    ASSERT_EQ(spent.weekByProject.size(), 1u);
    EXPECT_EQ(spent.weekByProject[0].name, "/src/app");
    // Just today's entry: the one of twelve days ago has the same project but lies outside the
    // week.
    EXPECT_EQ(spent.weekByProject[0].tokens, 100'000);
    EXPECT_EQ(spent.todayByModel.at(0).name, "claude-sonnet-4-5-20250929");

    // Something new is counted at the next cycle; a model without a price makes it a bound.
    fixture.logs[ToolID::claudeCode]->pending = {
        UsageEntry(now - 5, "s", TokenCounts{10, 0, 0, 0, 0}, "private-model")};
    snapshots = engine->snapshots({ToolID::claudeCode}, now).get();
    EXPECT_TRUE(snapshots.at(0).spending->today.isLowerBound());
    // The model without a price is still listed beside the priced one.
    EXPECT_EQ(snapshots[0].spending->todayByModel.size(), 2u);

    // Taking the prices away removes the spending from the next snapshot, though the entries are
    // unchanged.
    engine->setPrices(std::nullopt);
    EXPECT_FALSE(engine->snapshots({ToolID::claudeCode}, now).get().at(0).spending);
}

}  // namespace
}  // namespace kelvara
