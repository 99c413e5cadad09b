// The history store at a million stored session-days, one per session (a home of a
// million small logs): the first record, which writes every day; a record of every session
// with the store already written (each start of the app or of `report`); and the memory
// the store keeps beyond the file, per stored session-day, after such a record.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "Calendar.hpp"
#include "HistoryStore.hpp"

namespace kelvara {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t sessionCount = 1'000'000;
constexpr double now = 1764000060;

double residentBytes() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Every session once, on one of the last 60 days; by session number, as the engine gives
// them.
const UsageStore::ToolDays& logs() {
    static const UsageStore::ToolDays tool = [] {
        UsageStore::ToolDays made{ToolID::claudeCode, {}, {}};
        const auto today = static_cast<std::int32_t>(Calendar::utc().localDay(now));
        made.days.reserve(sessionCount);
        for (std::size_t n = 0; n < sessionCount; ++n) {
            const SessionID session("5e8a2f3c-1d4b-4c6e-9f70-" + std::to_string(100000000000 + n));
            made.days.push_back(SessionDay{session, today - static_cast<std::int32_t>(n % 60),
                                           static_cast<std::int64_t>(n % 5000) + 1});
            made.sessions.push_back(session);
        }
        return made;
    }();
    return tool;
}

fs::path folder() {
    return fs::temp_directory_path() / ("kelvara-history-benchmark-" + std::to_string(::getpid()));
}

void firstRecord(benchmark::State& state) {
    const auto& tool = logs();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(folder());
        state.ResumeTiming();
        HistoryStore store(folder() / "history.sqlite3", "/home/benchmark");
        store.record({tool}, Calendar::utc(), now);
        if (store.stored(ToolID::claudeCode).tokens != 0)
            state.SkipWithError("the logs hold every day: the store adds nothing");
        state.counters["file_mb"] =
            static_cast<double>(fs::file_size(folder() / "history.sqlite3")) / 1e6;
    }
    fs::remove_all(folder());
}

void recordWithTheStoreWritten(benchmark::State& state) {
    const auto& tool = logs();
    fs::remove_all(folder());
    {
        HistoryStore store(folder() / "history.sqlite3", "/home/benchmark");
        store.record({tool}, Calendar::utc(), now);
    }
    for (auto _ : state) {
        ::malloc_trim(0);
        const double before = residentBytes();
        HistoryStore store(folder() / "history.sqlite3", "/home/benchmark");
        store.record({tool}, Calendar::utc(), now);
        state.PauseTiming();
        ::malloc_trim(0);
        state.counters["kept_bytes_per_session_day"] =
            (residentBytes() - before) / static_cast<double>(sessionCount);
        state.ResumeTiming();
    }
    fs::remove_all(folder());
}

BENCHMARK(firstRecord)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(recordWithTheStoreWritten)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kelvara

BENCHMARK_MAIN();
