// Cost of rebuilding one tool's snapshot from its whole history, as every refresh does.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "Calendar.hpp"
#include "SnapshotBuilder.hpp"

namespace {

using namespace kelvara;

constexpr double now = 1768392000;  // 2026-01-14 12:00 UTC

// A history spread over the last 90 days, in sessions of consecutive entries, with a few
// hundred distinct sessions as heavy users have, and some sessions resumed later.
std::vector<UsageEntry> history(std::size_t count, std::size_t sessions) {
    // The fixed seed builds the same history in each run, so the timings of two runs compare the
    // same work.
    std::mt19937_64 random(42);
    std::vector<SessionID> names;
    for (std::size_t i = 0; i < sessions; ++i)
        names.emplace_back("session-" + std::to_string(i));
    std::vector<UsageEntry> entries;
    entries.reserve(count);
    double start = now - 90 * 86400.0;
    double step = 90 * 86400.0 / static_cast<double>(count);
    // The + 1 keeps i / perSession below `sessions`. With 10,000 entries and 300 sessions it is
    // 34, so the consecutive runs end at session 294 and the last five sessions appear only
    // through the resumed picks below.
    std::size_t perSession = count / sessions + 1;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t session = i / perSession;
        if (random() % 50 == 0)
            session = random() % sessions;  // a resumed session
        auto total = static_cast<std::int64_t>(random() % 40000);
        // Times rise evenly and the last entry lies one step before `now`. Output and cached
        // tokens are cut from the same total, so neither exceeds it: 20,000 gives 1,000 and
        // 10,000.
        entries.push_back(UsageEntry{start + step * static_cast<double>(i),
                                     names[session % sessions], total, total / 20, total / 2});
    }
    return entries;
}

void makeSnapshot(benchmark::State& state, bool withLimits) {
    // History and calendar are built before the timed loop, so an iteration measures the snapshot
    // alone.
    auto entries = history(static_cast<std::size_t>(state.range(0)), 300);
    auto calendar = Calendar::named("Europe/Berlin").value();
    std::optional<RateLimits> limits;
    if (withLimits) {
        limits =
            RateLimits{RateLimit{40, 18000, now + 3600}, RateLimit{20, 604800, now + 86400}, now};
    }
    for (auto _ : state) {
        auto snapshot = SnapshotBuilder::make(ToolID::claudeCode, entries, limits, now, calendar);
        benchmark::DoNotOptimize(snapshot);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    // Capacity rather than size is multiplied, so unused room in the vector would show in the
    // figure.
    state.counters["bytes_per_entry"] =
        static_cast<double>(entries.capacity() * sizeof(UsageEntry)) /
        static_cast<double>(entries.size());
}

void BM_SnapshotEstimatedWindow(benchmark::State& state) {
    makeSnapshot(state, false);
}
void BM_SnapshotReportedLimits(benchmark::State& state) {
    makeSnapshot(state, true);
}

BENCHMARK(BM_SnapshotEstimatedWindow)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotReportedLimits)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
