// What a refresh costs when nothing was appended: the steady state of the app, which
// refreshes every 5 seconds. Generated homes of 1,000, 10,000 and 100,000 log files are
// read once, then each iteration refreshes both sources again: with change notification
// that finds no event and looks at no file. A refresh every 5 s on average adds the safety
// net's share of files (each once a minute) and its walk once a round; a full check (walk
// the folders, ask each file's size: every refresh without notification) is measured
// apart. Their floors: one `stat` per file, and the cheapest system call once per file. The engine
// benchmarks build the snapshots too; the last appends about 1 MB of new log lines before each
// cycle and fails when a snapshot kept up to date differs from one built from all entries.
#include <benchmark/benchmark.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <algorithm>

#include <sys/stat.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Calendar.hpp"
#include "ClaudeCodeSource.hpp"
#include "CodexSource.hpp"
#include "HistoryStore.hpp"
#include "HomeGenerator.hpp"
#include "LogFolders.hpp"
#include "LogReader.hpp"
#include "LogWatch.hpp"
#include "SnapshotBuilder.hpp"
#include "UsageEngine.hpp"
#include "UsageSources.hpp"

namespace {

using namespace kelvara;
namespace fs = std::filesystem;

fs::path temporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "kelvara-refresh-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// A generated home of about `files` log files (40 KB each on average, 2 KB in homes of
// more than 10,000 files), removed at exit.
class Home {
public:
    explicit Home(std::size_t files) : path_(temporaryFolder()) {
        homegen::Options options;
        options.out = path_;
        options.bytes = files * (files > 10000 ? 2 << 10 : 40 << 10);
        options.files = files;
        options.seed = 5;
        options.rareHugeLines = false;
        files_ = homegen::generate(options).files;
        // A folder's listing is reused once it has been unchanged for a second; the app's
        // logs mostly are.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    ~Home() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;

    const fs::path& path() const { return path_; }
    std::size_t files() const { return files_; }

private:
    fs::path path_;
    std::size_t files_ = 0;
};

const Home& home(std::size_t files) {
    static std::map<std::size_t, std::unique_ptr<Home>> homes;
    auto& slot = homes[files];
    if (!slot)
        slot = std::make_unique<Home>(files);
    return *slot;
}

std::vector<std::string> logFiles(const fs::path& below) {
    std::vector<std::string> paths;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(below, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file() && it->path().extension() == ".jsonl")
            paths.push_back(it->path().native());
    }
    return paths;
}

void refreshWithNothingNew(benchmark::State& state) {
    const Home& where = home(static_cast<std::size_t>(state.range(0)));
    ClaudeCodeSource claude(ClaudeCodeSource::defaultRoots(where.path()));
    CodexSource codex(CodexSource::defaultRoots(where.path()));
    claude.refresh();
    codex.refresh();
    // The second refresh makes the watches (a full check as well).
    claude.refresh();
    codex.refresh();
    const std::size_t entries = claude.entries().size() + codex.entries().size();
    for (auto _ : state) {
        claude.refresh();
        codex.refresh();
    }
    if (claude.entries().size() + codex.entries().size() != entries)
        state.SkipWithError("a refresh without new data added entries");
    state.counters["files"] = static_cast<double>(where.files());
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(refreshWithNothingNew)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same folder walk, notification bookkeeping and reader as the sources', with a clock
// of their own: each look reads the due files as a source would.
struct Looks {
    explicit Looks(const Home& where, const LogWatch::SystemCalls& calls)
        : folders({where.path() / ".claude" / "projects", where.path() / ".codex"}, jsonl),
          watch(jsonl, calls, [this] { return clock; }),
          reader("\"usage\"") {}

    void look(double seconds) {
        clock += seconds;
        const auto& due = watch.due(folders);
        const auto& files = watch.files();  // of the walk due() may have made
        for (std::uint32_t index : due) {
            const std::string file = files[index];
            reader.read(file, file, [&](std::string_view) { ++lines; });
        }
    }

    static bool jsonl(std::string_view name) { return name.ends_with(".jsonl"); }

    double clock = 0;
    LogFolders folders;
    LogWatch watch;
    LogReader reader;
    std::size_t lines = 0;
};

// A refresh on average, one every 5 s with nothing new: the empty event queue, the safety
// net's share of files (each once a minute, at most LogWatch::sweepBudget a look) and, once
// a round, its walk of the folders.
void refreshEvery5Seconds(benchmark::State& state) {
    const Home& where = home(static_cast<std::size_t>(state.range(0)));
    Looks looks(where, LogWatch::SystemCalls::system());
    looks.look(0);
    looks.look(0);  // the second look makes the watches
    const std::size_t first = looks.lines;
    for (auto _ : state)
        looks.look(5);
    if (looks.lines != first)
        state.SkipWithError("a look found new lines");
    state.counters["files"] = static_cast<double>(looks.watch.files().size());
}
BENCHMARK(refreshEvery5Seconds)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// A full check: what every refresh costs without notification (no inotify instance left),
// and what one costs after the kernel's event queue overflowed. Walk the folders, ask each
// file's size.
void fullCheckWithNothingNew(benchmark::State& state) {
    const Home& where = home(static_cast<std::size_t>(state.range(0)));
    LogWatch::SystemCalls calls = LogWatch::SystemCalls::system();
    calls.inotifyInit = [](int) {
        errno = EMFILE;
        return -1;
    };
    Looks looks(where, calls);
    looks.look(0);
    const std::size_t first = looks.lines;
    for (auto _ : state)
        looks.look(5);
    if (looks.lines != first || !looks.watch.lastWasFull())
        state.SkipWithError("a full check found new lines, or was not a full check");
    state.counters["files"] = static_cast<double>(looks.watch.files().size());
}
BENCHMARK(fullCheckWithNothingNew)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

// The least any refresh that asks each file's size can cost on this machine: one status
// query per file, nothing else.
void statEveryFileOnce(benchmark::State& state) {
    const Home& where = home(static_cast<std::size_t>(state.range(0)));
    std::vector<std::string> paths = logFiles(where.path());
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
BENCHMARK(statEveryFileOnce)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The floor of any per-file kernel query: the cheapest system call, once per file.
void systemCallPerFile(benchmark::State& state) {
    const auto files = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        for (std::size_t i = 0; i < files; ++i)
            benchmark::DoNotOptimize(::getppid());
    }
}
BENCHMARK(systemCallPerFile)->Arg(1)->Arg(1000)->Unit(benchmark::kMillisecond);

// What a refresh with notification asks the kernel at least: one read of each source's
// notification queue, which finds it empty.
void emptyNotificationRead(benchmark::State& state) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    char buffer[4096];
    for (auto _ : state)
        benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
    ::close(fd);
}
BENCHMARK(emptyNotificationRead)->Unit(benchmark::kMicrosecond);

void engineCycleWithNothingNew(benchmark::State& state) {
    const Home& where = home(static_cast<std::size_t>(state.range(0)));
    UsageEngine engine(UsageSources::factory(where.path()), [] { return Calendar::utc(); });
    const std::set<ToolID> tools{ToolID::claudeCode, ToolID::codex};
    const double now = 1764000060;
    engine.snapshots(tools, now).get();
    engine.snapshots(tools, now).get();  // the second makes the watches
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine.snapshots(tools, now).get());
    }
    state.counters["files"] = static_cast<double>(where.files());
}
BENCHMARK(engineCycleWithNothingNew)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

// One engine cycle after about 1 MB of new lines was appended to the logs: each iteration
// appends the logs of a freshly generated 1 MB home (a new seed each time, so the records
// are new) to one Claude Code and one Codex log of a 1,000-file home.
void engineCycleAfterAppending1MB(benchmark::State& state) {
    Home where(1000);
    // The engine's own sources, made first, are looked at to compare with full rebuilds.
    std::vector<UsageSource*> sources;
    SourceFactory make = [&sources, base = UsageSources::factory(where.path())](ToolID tool) {
        auto source = base(tool);
        if (sources.size() < ToolID::allCases().size())
            sources.push_back(source.get());
        return source;
    };
    UsageEngine engine(make, [] { return Calendar::utc(); });
    const std::set<ToolID> tools{ToolID::claudeCode, ToolID::codex};
    const double now = 1764000060;
    engine.snapshots(tools, now).get();
    engine.snapshots(tools, now).get();  // the second makes the watches
    const std::string claudeLog = logFiles(where.path() / ".claude").front();
    const std::string codexLog = logFiles(where.path() / ".codex").front();
    std::uint64_t seed = 100;
    std::uint64_t appended = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::path extra = temporaryFolder();
        homegen::Options options;
        options.out = extra;
        options.bytes = 1 << 20;
        options.seed = seed++;
        options.end = now - 30;
        options.days = 0.01;
        options.rareHugeLines = false;
        homegen::generate(options);
        for (const auto& [below, into] :
             {std::pair{extra / ".claude", claudeLog}, std::pair{extra / ".codex", codexLog}}) {
            std::ofstream out(into, std::ios::binary | std::ios::app);
            for (const auto& file : logFiles(below)) {
                std::ifstream in(file, std::ios::binary);
                out << in.rdbuf();
                appended += fs::file_size(file);
            }
        }
        fs::remove_all(extra);
        state.ResumeTiming();
        const auto kept = engine.snapshots(tools, now).get();
        state.PauseTiming();
        // The engine made a source for every tool; the snapshots are of the two asked for.
        bool differs = kept.size() != tools.size();
        for (const UsageSnapshot& snapshot : kept) {
            const auto source = std::find_if(sources.begin(), sources.end(), [&](auto* made) {
                return made && made->tool() == snapshot.tool;
            });
            if (source == sources.end()) {
                differs = true;
                continue;
            }
            // The engine adds each tool's spending, which a rebuild of the figures has not.
            UsageSnapshot figures = snapshot;
            figures.spending.reset();
            differs = differs || figures != SnapshotBuilder::make(
                                                (*source)->tool(), (*source)->entries(),
                                                (*source)->limits(now), now, Calendar::utc());
        }
        if (differs) {
            // Timing stays paused: after an error the benchmark library allows no resuming.
            state.SkipWithError("a snapshot kept up to date differs from a full rebuild");
            break;
        }
        state.ResumeTiming();
    }
    state.counters["appended_MB"] =
        static_cast<double>(appended) / 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(engineCycleAfterAppending1MB)->Iterations(10)->Unit(benchmark::kMillisecond);

// The history store as the app keeps it: a 100,000-file home (about as many sessions) is
// read and stored once, then each iteration appends one usage line to a Claude Code log
// and runs a cycle a minute later, when the store writes again. With the argument 1 the
// store is given every session each time, as it was before it looked only at those that
// changed.
class EverySession final : public UsageStore {
public:
    EverySession(std::shared_ptr<HistoryStore> store, bool every)
        : store_(std::move(store)), every_(every) {}
    bool isDue(ToolID tool, double now) const override { return store_->isDue(tool, now); }
    bool wantsEverySession(ToolID tool) const override {
        return every_ || store_->wantsEverySession(tool);
    }
    void record(const std::vector<ToolDays>& tools, const Calendar& calendar, double now) override {
        store_->record(tools, calendar, now);
    }
    StoredUsage stored(ToolID tool) const override { return store_->stored(tool); }

private:
    std::shared_ptr<HistoryStore> store_;
    bool every_;
};

void engineCycleWithTheStoreDue(benchmark::State& state) {
    const Home& where = home(100000);
    const fs::path state_folder = temporaryFolder();
    UsageEngine engine(UsageSources::factory(where.path()), [] { return Calendar::utc(); });
    engine.setStore(std::make_shared<EverySession>(
        std::make_shared<HistoryStore>(state_folder / "history.sqlite3", where.path()),
        state.range(0) == 1));
    const std::set<ToolID> tools{ToolID::claudeCode, ToolID::codex};
    double now = 1764000060;
    engine.snapshots(tools, now).get();
    engine.snapshots(tools, now).get();  // the second makes the watches
    const std::string claudeLog = logFiles(where.path() / ".claude").front();
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        now += HistoryStore::writeInterval;
        {
            std::ofstream out(claudeLog, std::ios::binary | std::ios::app);
            out << R"({"type":"assistant","sessionId":"bench-appended","message":{"id":"bench-)"
                << (state.range(0) * 1000000 + ++n)
                << R"(","usage":{"input_tokens":12,"output_tokens":30}},"timestamp":"2025-11-24T16:00:30Z"})"
                << "\n";
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(engine.snapshots(tools, now).get());
    }
    std::error_code ignored;
    fs::remove_all(state_folder, ignored);
}
BENCHMARK(engineCycleWithTheStoreDue)->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
