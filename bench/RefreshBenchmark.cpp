// What a refresh costs when nothing was appended: the steady state of the app, which
// refreshes every 5 seconds. A generated home of 5,000 log files is read once, then each
// iteration refreshes both sources again (enumerating the folders and asking each file's
// size) and, in the second benchmark, builds the snapshots too, as the engine does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <sys/stat.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "Calendar.hpp"
#include "ClaudeCodeSource.hpp"
#include "CodexSource.hpp"
#include "HomeGenerator.hpp"
#include "UsageEngine.hpp"

namespace {

using namespace kelvara;

// One home for all benchmarks of the run, removed at exit.
class Home {
public:
    Home() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "kelvara-refresh-XXXXXX").native();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        homegen::Options options;
        options.out = path_;
        options.bytes = 200 << 20;
        options.files = 5000;
        options.seed = 5;
        auto home = homegen::generate(options);
        files_ = home.files;
        // A folder's listing is reused once it has been unchanged for a second; the app's
        // logs mostly are.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    ~Home() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }
    std::size_t files() const { return files_; }

private:
    std::filesystem::path path_;
    std::size_t files_ = 0;
};

const Home& home() {
    static Home instance;
    return instance;
}

void refreshWithNothingNew(benchmark::State& state) {
    ClaudeCodeSource claude(ClaudeCodeSource::defaultRoots(home().path()));
    CodexSource codex(CodexSource::defaultRoots(home().path()));
    claude.refresh();
    codex.refresh();
    const std::size_t entries = claude.entries().size() + codex.entries().size();
    for (auto _ : state) {
        claude.refresh();
        codex.refresh();
    }
    if (claude.entries().size() + codex.entries().size() != entries)
        state.SkipWithError("a refresh without new data added entries");
    state.counters["files"] = static_cast<double>(home().files());
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(refreshWithNothingNew)->Unit(benchmark::kMillisecond);

// The least any refresh that asks each file's size can cost on this machine: one status
// query per file, nothing else.
void statEveryFileOnce(benchmark::State& state) {
    ClaudeCodeSource claude(ClaudeCodeSource::defaultRoots(home().path()));
    claude.refresh();
    std::vector<std::string> paths;
    for (const auto& [key, position] : claude.reader().offsets())
        paths.push_back(key);
    CodexSource codex(CodexSource::defaultRoots(home().path()));
    codex.refresh();
    for (const auto& item :
         std::filesystem::recursive_directory_iterator(home().path() / ".codex")) {
        if (item.is_regular_file())
            paths.push_back(item.path().native());
    }
    for (auto _ : state) {
        std::int64_t sizes = 0;
        for (const auto& path : paths) {
            struct stat info {};
            if (::stat(path.c_str(), &info) == 0)
                sizes += info.st_size;
        }
        benchmark::DoNotOptimize(sizes);
    }
    state.counters["files"] = static_cast<double>(paths.size());
}
BENCHMARK(statEveryFileOnce)->Unit(benchmark::kMillisecond);

void engineCycleWithNothingNew(benchmark::State& state) {
    UsageEngine engine(UsageSources::factory(home().path()), [] { return Calendar::utc(); });
    const std::set<ToolID> tools{ToolID::claudeCode, ToolID::codex};
    const double now = 1764000060;
    engine.snapshots(tools, now).get();
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine.snapshots(tools, now).get());
    }
    state.counters["files"] = static_cast<double>(home().files());
}
BENCHMARK(engineCycleWithNothingNew)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
