// Cost of the meter's line protocol per send: building the lines of a batch, and looking
// for the greeting answer in one drain of the port (which may hold boot noise or a flood).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "HomeScreen.hpp"
#include "MeterProtocol.hpp"
#include "Utf8.hpp"

namespace {

using namespace kelvara;

UsageSnapshot busy(ToolID tool) {
    UsageSnapshot s(tool);
    s.lastActivity = 1'768'392'000;
    s.windowTokens = 12'345'678;
    s.windowResetsIn = 9'000;
    s.windowUsedPercent = 57;
    s.weekUsedPercent = 31;
    s.weekResetsIn = 400'000;
    s.sessionTokens = 2'345'678;
    s.todayTokens = 34'567'890;
    s.weekTokens = 234'567'890;
    s.days = {10'000'000, 20'000'000, 30'000'000, 0, 40'000'000, 50'000'000, 34'567'890};
    s.busiestDay = "Wed";
    s.lifetimeTokens = 9'876'543'210;
    s.since = "Mar_2024";
    s.lifetimeSessions = 1'234;
    return s;
}

void buildBatch(benchmark::State& state) {
    const std::vector<UsageSnapshot> snapshots{busy(ToolID::claudeCode), busy(ToolID::codex)};
    for (auto _ : state) {
        auto ordered = HomeScreen::order(snapshots, std::nullopt);
        benchmark::DoNotOptimize(MeterProtocol::lines(ordered));
    }
}
BENCHMARK(buildBatch);

// A drain of `state.range(0)` bytes of noise with the answer at its end, as read() gives it.
void findAnswer(benchmark::State& state) {
    std::string drain(static_cast<std::size_t>(state.range(0)), '#');
    for (std::size_t i = 0; i < drain.size(); i += 97)
        drain[i] = '\xFF';  // invalid UTF-8
    drain += "KV-METER v=2 fw=17\r\n";
    for (auto _ : state) {
        const std::string text = Utf8::repaired(drain);
        benchmark::DoNotOptimize(MeterProtocol::version(text));
        benchmark::DoNotOptimize(MeterProtocol::build(text));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(drain.size()));
}
BENCHMARK(findAnswer)->Arg(64)->Arg(4096)->Arg(256 * 1024);

}  // namespace

BENCHMARK_MAIN();
