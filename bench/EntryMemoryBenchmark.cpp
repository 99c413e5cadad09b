// Memory the app keeps per usage entry: a Claude Code source reads 1,000,000 distinct
// usage records (in 200 files of 200 sessions) and the growth of the process's resident
// memory, with the reading buffers released, is divided by the entries it retained. This
// counts everything a source keeps for an entry: the entry itself, the slack of its
// vector, its session's name, its model and project (interned, with the table of their
// pairs) and the duplicate-copy bookkeeping. The allocator is tuned
// as in the app, whose large blocks go straight back to the system when freed.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "Allocator.hpp"
#include "Calendar.hpp"
#include "ClaudeCodeSource.hpp"
#include "LogReader.hpp"

namespace {

using namespace kelvara;
namespace fs = std::filesystem;

constexpr std::size_t entryCount = 1'000'000;
constexpr std::size_t fileCount = 200;

double residentBytes() {
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Assistant lines in their real shape, each a distinct response (message id and request
// id of its own), one second apart: three models, a working folder per file of 20 (so
// ten projects), and cache writes of both durations.
fs::path writeLogs() {
    std::string pattern = (fs::temp_directory_path() / "kelvara-entries-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    const fs::path home = pattern;
    const fs::path project = home / ".claude" / "projects" / "-src-proj";
    fs::create_directories(project);
    std::size_t n = 0;
    for (std::size_t file = 0; file < fileCount; ++file) {
        char session[64];
        std::snprintf(session, sizeof session, "a7da6a22-facc-4fcd-8bab-%012zx", file);
        std::ofstream out(project / (std::string(session) + ".jsonl"), std::ios::binary);
        for (std::size_t i = 0; i < entryCount / fileCount; ++i, ++n) {
            const long long at = 1760000000LL + static_cast<long long>(n);
            const long long day = at / 86400, second = at % 86400;
            // 2025-10-09 is day 20370 since 1970; the records stay within a few weeks.
            char stamp[64];
            std::snprintf(stamp, sizeof stamp, "2025-10-%02lldT%02lld:%02lld:%02lld.000Z",
                          9 + (day - 20370), second / 3600, second / 60 % 60, second % 60);
            static const char* const models[] = {"claude-opus-4-5-20251101",
                                                 "claude-sonnet-4-5-20250929",
                                                 "claude-haiku-4-5-20251001"};
            const std::size_t hour = n % 7 == 0 ? n % 3000 : 0;
            out << "{\"parentUuid\":\"7b67\",\"isSidechain\":false,\"cwd\":\"/home/me/src/project-"
                << file / 20 << "\",\"sessionId\":\"" << session << "\",\"message\":{\"model\":\""
                << models[n % 3] << "\",\"id\":\"msg_" << n
                << "\",\"type\":\"message\",\"role\":\"assistant\",\"content\":[],\"usage\":{"
                   "\"input_tokens\":3,\"cache_creation_input_tokens\":"
                << (n % 5000 + hour)
                << ",\"cache_read_input_tokens\":12610,\"cache_creation\":{"
                   "\"ephemeral_5m_input_tokens\":"
                << (n % 5000) << ",\"ephemeral_1h_input_tokens\":" << hour
                << "},\"output_tokens\":" << (n % 900) << "}},\"requestId\":\"req_" << n
                << "\",\"type\":\"assistant\",\"timestamp\":\"" << stamp << "\"}\n";
        }
    }
    return home;
}

void memoryPerEntry(benchmark::State& state) {
    const fs::path home = writeLogs();
    for (auto _ : state) {
        ::malloc_trim(0);
        const double before = residentBytes();
        ClaudeCodeSource source(ClaudeCodeSource::defaultRoots(home));
        source.refresh();
        ::malloc_trim(0);
        const double after = residentBytes();
        const auto entries = static_cast<double>(source.entries().size());
        if (source.entries().size() != entryCount)
            state.SkipWithError("the source did not retain every record");
        state.counters["entries"] = entries;
        state.counters["bytes_per_entry"] = (after - before) / entries;
        state.counters["sizeof_entry"] = static_cast<double>(sizeof(UsageEntry));
    }
    std::error_code ignored;
    fs::remove_all(home, ignored);
}
BENCHMARK(memoryPerEntry)->Iterations(1)->Unit(benchmark::kMillisecond);

// Memory the app keeps per log file: a home of 100,000 small Claude Code logs (100 to a
// project folder), each one session with one usage record, read by a source that then
// makes its snapshot (so its running aggregates are counted). Everything kept for a file
// is in it: its paths in the folder walk, the reader's position, the notification's table,
// the session and its aggregates, and the file's one entry. With the argument 0 the logs
// hold a prompt and no usage: what is kept is the bookkeeping of the files alone.
void memoryPerFile(benchmark::State& state) {
    constexpr std::size_t files = 100'000;
    const bool usage = state.range(0) != 0;
    std::string pattern = (fs::temp_directory_path() / "kelvara-files-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    const fs::path home = pattern;
    for (std::size_t n = 0; n < files; ++n) {
        const fs::path project =
            home / ".claude" / "projects" / ("-home-user-src-project-" + std::to_string(n / 100));
        if (n % 100 == 0)
            fs::create_directories(project);
        char session[64];
        std::snprintf(session, sizeof session, "5c0ffee0-facc-4fcd-8bab-%012zx", n);
        std::ofstream out(project / (std::string(session) + ".jsonl"), std::ios::binary);
        if (!usage) {
            out << "{\"sessionId\":\"" << session << "\",\"type\":\"user\",\"message\":{"
                << "\"role\":\"user\",\"content\":\"hello\"},\"timestamp\":"
                << "\"2025-10-09T12:00:00.000Z\"}\n";
            continue;
        }
        out << "{\"sessionId\":\"" << session << "\",\"message\":{\"id\":\"msg_" << n
            << "\",\"role\":\"assistant\",\"usage\":{\"input_tokens\":3,"
               "\"output_tokens\":20}},\"requestId\":\"req_"
            << n << "\",\"type\":\"assistant\",\"timestamp\":\"2025-10-09T12:00:00.000Z\"}\n";
    }
    for (auto _ : state) {
        ::malloc_trim(0);
        const double before = residentBytes();
        ClaudeCodeSource source(ClaudeCodeSource::defaultRoots(home));
        source.refresh();
        source.refresh();  // the second makes the watches, as in the app
        benchmark::DoNotOptimize(source.snapshot(1760100000, Calendar::utc()));
        ::malloc_trim(0);
        const double after = residentBytes();
        if (source.entries().size() != (usage ? files : 0))
            state.SkipWithError("the source did not read every file");
        state.counters["files"] = static_cast<double>(files);
        state.counters["bytes_per_file"] = (after - before) / static_cast<double>(files);
    }
    std::error_code ignored;
    fs::remove_all(home, ignored);
}
BENCHMARK(memoryPerFile)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The allocator is set up as the app's and the CLI's are: what they keep is measured.
int main(int argc, char** argv) {
    kelvara::tuneAllocator();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
