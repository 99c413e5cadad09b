// The tools that record no limits (pi, GitHub Copilot CLI, Qwen Code, Gemini CLI, OpenCode):
// for each, a home of about 100 MB in the shapes the pinned clients write (usage lines among
// longer lines of conversation and tool output, or one SQLite database), read cold by a fresh
// source as `kelvara-cli report` does, beside its floor, a plain read of the same bytes; and
// the refresh that finds nothing new, the app's steady state every 5 seconds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CopilotSource.hpp"
#include "GeminiCliSource.hpp"
#include "LogRoots.hpp"
#include "OpenCodeSource.hpp"
#include "PiSource.hpp"
#include "QwenCodeSource.hpp"
#include "SqliteDatabase.hpp"

namespace {

using namespace kelvara;
namespace fs = std::filesystem;

// 104,857,600 bytes. It is a lower bound: homes are filled in whole files and the database in
// whole thousands of rows, so both end a little above it.
constexpr std::size_t homeBytes = 100 << 20;
// 409,600 bytes, which makes roughly 256 files to a home.
constexpr std::size_t fileBytes = 400 << 10;  // a long session's file

// Timestamps one second apart for successive `n`: 90,061 is one day, one hour, one minute and one
// second, so it gives "2026-12-02T01:01:01.079Z". The day wraps after 28, which keeps the date
// valid for any `n`, but stamps repeat from 2,419,200 on.
std::string at(std::size_t n) {
    char text[40];
    std::snprintf(text, sizeof text, "2026-12-%02zuT%02zu:%02zu:%02zu.079Z", 1 + n / 86400 % 28,
                  n / 3600 % 24, n / 60 % 60, n % 60);
    return text;
}

// Conversation text: what most of a session's bytes are.
std::string filler(std::size_t bytes, std::size_t n) {
    std::string text;
    // The sentence holds no quote, backslash or control character, so the text can be pasted into
    // a JSON string without escaping. Keep it so when changing the wording.
    while (text.size() < bytes)
        text += "Line " + std::to_string(n) + " of the tool's output, as a session holds it. ";
    // Cuts the last sentence short so that the length is exactly `bytes`.
    text.resize(bytes);
    return text;
}

// One tool's log layout. `file` must give a different path for each session, and `lines` different
// ids for each reply, because coldRead() expects exactly one entry per reply over the whole home.
struct Shape {
    const char* name;
    ToolID tool;
    // The file of session `i` below the home, and its lines around reply `n`.
    std::function<std::string(std::size_t i)> file;
    // May return several lines, each ended by a newline; together they stand for one reply.
    std::function<std::string(std::size_t n)> lines;
};

std::vector<Shape> shapes() {
    return {
        {"pi", ToolID::pi,
         [](std::size_t i) {
             return ".pi/agent/sessions/--home-me-p--/2026-12-01T10-00-00-000Z_019a" +
                    std::to_string(i) + ".jsonl";
         },
         [](std::size_t n) {
             const std::string id = std::to_string(n);
             // Only the assistant line carries usage; the tool result before it is bulk to be
             // skipped. The counts do not overlap: 1521 + 41 + 576 = 2138, the total.
             return R"({"type":"message","id":"u)" + id + R"(","timestamp":")" + at(n) +
                    R"(","message":{"role":"toolResult","toolCallId":"c","toolName":"bash","content":[{"type":"text","text":")" +
                    filler(2000, n) + R"("}],"isError":false}})" + "\n" +
                    R"({"type":"message","id":"a)" + id + R"(","timestamp":")" + at(n) +
                    R"(","message":{"role":"assistant","content":[{"type":"text","text":")" +
                    filler(600, n) +
                    R"("}],"api":"openai-completions","provider":"p","model":"m","usage":{"input":1521,"output":41,"cacheRead":576,"cacheWrite":0,"totalTokens":2138,"cost":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"total":0}},"stopReason":"stop","timestamp":1798911160057,"responseId":"r)" +
                    id + "\"}}\n";
         }},
        {"Copilot CLI", ToolID::copilot,
         [](std::size_t i) {
             return ".copilot/session-state/79b9" + std::to_string(i) + "/events.jsonl";
         },
         [](std::size_t n) {
             const std::string id = std::to_string(n);
             // Usage has a line of its own here, after the tool output and the message, neither of
             // which holds any counts.
             return R"({"type":"tool.execution_complete","data":{"result":")" + filler(2000, n) +
                    R"("},"id":"e)" + id + R"(","timestamp":")" + at(n) + "\"}\n" +
                    R"({"type":"assistant.message","data":{"content":")" + filler(600, n) +
                    R"("},"id":"m)" + id + R"(","timestamp":")" + at(n) + "\"}\n" +
                    R"({"type":"session.usage_record","data":{"usage":{"model":"m","inputTokens":2097,"outputTokens":41,"cacheReadTokens":576,"cacheWriteTokens":0,"reasoningTokens":2,"cost":0.0,"duration":24,"apiCallId":"r)" +
                    id + R"(","apiEndpoint":"/chat/completions"}},"id":"d)" + id +
                    R"(","timestamp":")" + at(n) + "\",\"parentId\":null}\n";
         }},
        {"Qwen Code", ToolID::qwenCode,
         [](std::size_t i) {
             return ".qwen/projects/-home-me-p/chats/c34c" + std::to_string(i) + ".jsonl";
         },
         [](std::size_t n) {
             const std::string id = std::to_string(n);
             // The reply's prompt count appears twice, in the assistant line and in the telemetry
             // line, yet the two must make one entry for coldRead() to pass. The cached tokens are
             // part of the input: 2097 + 41 = 2138, the total.
             return R"({"uuid":"t)" + id + R"(","sessionId":"s","timestamp":")" + at(n) +
                    R"(","type":"tool_result","cwd":"/home/me/p","message":{"parts":[{"text":")" +
                    filler(2000, n) + R"("}]}})" + "\n" + R"({"uuid":"a)" + id +
                    R"(","sessionId":"s","timestamp":")" + at(n) +
                    R"(","type":"assistant","cwd":"/home/me/p","message":{"parts":[{"text":")" +
                    filler(600, n) + R"("}]},"usageMetadata":{"promptTokenCount":2097}})" + "\n" +
                    R"({"uuid":"u)" + id + R"(","sessionId":"s","timestamp":")" + at(n) +
                    R"(","type":"system","cwd":"/home/me/p","subtype":"ui_telemetry","systemPayload":{"uiEvent":{"event.name":"qwen-code.api_response","response_id":"r)" +
                    id +
                    R"(","model":"m","status_code":200,"input_token_count":2097,"output_token_count":41,"cached_content_token_count":576,"thoughts_token_count":2,"total_token_count":2138,"auth_type":"openai"}}})" +
                    "\n";
         }},
        {"Gemini CLI", ToolID::geminiCli,
         [](std::size_t i) {
             return ".gemini/tmp/p/chats/session-2026-12-01T10-00-" + std::to_string(i) + ".jsonl";
         },
         [](std::size_t n) {
             const std::string id = std::to_string(n);
             // A reply that calls a tool, written as it comes and again as its call is done.
             const std::string reply =
                 R"({"id":"g)" + id + R"(","timestamp":")" + at(n) +
                 R"(","type":"gemini","content":")" + filler(300, n) +
                 R"(","thoughts":[],"tokens":{"input":4131,"output":27,"cached":288,"thoughts":6,"tool":0,"total":4164},"model":"m"})" +
                 "\n";
             // The same reply line is written twice with the same id, so a source that counted
             // lines instead of ids would report double the entries and fail the check in
             // coldRead(). The closing "$set" line is an update without an id or tokens.
             return R"({"id":"u)" + id + R"(","timestamp":")" + at(n) +
                    R"(","type":"user","content":[{"functionResponse":{"response":{"output":")" +
                    filler(2000, n) + R"("}}}]})" + "\n" + reply + reply +
                    R"({"$set":{"lastUpdated":")" + at(n) + "\"}}\n";
         }},
    };
}

fs::path temporaryFolder() {
    // mkdtemp() replaces the X's in place, so it needs a writable string, and the name it leaves
    // there is the folder returned. Each call makes a new folder, so homes and parallel runs do
    // not collide.
    std::string pattern = (fs::temp_directory_path() / "kelvara-more-tools-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// A home of one shape, made once for all the benchmarks and removed at exit.
struct Home {
    // Creating a Home already creates its folder on disk, and the destructor deletes it. Pass a
    // Home by reference: a copy going out of scope would remove the files the original still
    // lists.
    fs::path path = temporaryFolder();
    std::vector<fs::path> files;
    std::size_t bytes = 0;
    // Also the number of the next reply while the home is being filled, so ids run on from one
    // file to the next.
    std::size_t replies = 0;
    ~Home() {
        // The error code keeps remove_all() from throwing out of a destructor; a folder that
        // cannot be removed is left behind.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// Writes the home on the first call for a shape and returns the same one afterwards, found by the
// shape's name, which must therefore be unique. The benchmarks call it before their timed loops,
// so the writing is not measured.
const Home& homeOf(const Shape& shape) {
    static std::map<std::string, std::unique_ptr<Home>> homes;
    // A new name gets a null pointer here, which is what tells a first call from a later one. The
    // reference lets the code below fill the map's slot directly.
    auto& home = homes[shape.name];
    if (home)
        return *home;
    home = std::make_unique<Home>();
    // Bytes, not `i`, end the loop; `i` only names the session. Sizes are added per finished file,
    // so the last file is always completed.
    for (std::size_t i = 0; home->bytes < homeBytes; ++i) {
        const fs::path file = home->path / shape.file(i);
        fs::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        std::size_t written = 0;
        // Checked before each reply, so a file exceeds fileBytes by less than one reply's text.
        while (written < fileBytes) {
            const std::string text = shape.lines(home->replies++);
            out << text;
            written += text.size();
        }
        home->files.push_back(file);
        home->bytes += written;
    }
    // A folder's listing is reused once it has been unchanged for a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    return *home;
}

// The floor: every byte read once, in 256 KiB reads, and nothing done with it.
std::size_t plainRead(const std::vector<fs::path>& files) {
    // Allocated once for all the files, so that the floor is the cost of the reads and not of
    // memory.
    std::vector<char> buffer(256 << 10);
    std::size_t total = 0;
    for (const auto& file : files) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        // Ends at 0, the end of the file, or at -1, an error; a short read merely adds what it
        // got.
        for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;)
            total += static_cast<std::size_t>(got);
        ::close(fd);
    }
    // Returned so that the caller can pass it to DoNotOptimize, which keeps the work from being
    // dropped.
    return total;
}

std::unique_ptr<UsageSource> sourceOf(const Shape& shape, const Home& home, ReadMode mode) {
    // The empty environment keeps variables set on the developer's machine from pointing the
    // source at real logs instead of the generated home.
    const auto roots = logRoots(shape.tool, home.path, emptyEnvironment()).paths;
    if (shape.tool == ToolID::pi)
        return std::make_unique<PiSource>(roots, mode);
    if (shape.tool == ToolID::copilot)
        return std::make_unique<CopilotSource>(roots, mode);
    if (shape.tool == ToolID::qwenCode)
        return std::make_unique<QwenCodeSource>(roots, mode);
    // Every tool not matched above ends up here, so a new entry in shapes() needs a branch of its
    // own first.
    return std::make_unique<GeminiCliSource>(roots, mode);
}

void plainReadOf(benchmark::State& state, const Shape& shape) {
    // Whichever benchmark of a shape runs first fills the home at this call; the others find it
    // ready.
    const Home& home = homeOf(shape);
    for (auto _ : state)
        benchmark::DoNotOptimize(plainRead(home.files));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * home.bytes));
}

// Cold refers to the source, which starts with no knowledge of the files in each iteration.
// Nothing here empties the system's page cache, and plainReadOf() reads the same files under the
// same conditions, so the two rates can be compared.
void coldRead(benchmark::State& state, const Shape& shape) {
    const Home& home = homeOf(shape);
    std::size_t entries = 0;
    for (auto _ : state) {
        // Made inside the loop, so building and destroying the source are timed along with its one
        // refresh.
        auto source = sourceOf(shape, home, ReadMode::once);
        source->refresh();
        entries = source->entries().size();
    }
    // Comparing for equality catches both a lost reply and one counted twice, so a fast but wrong
    // read is reported as an error and not as a good time.
    if (entries != home.replies)
        state.SkipWithError("the cold read did not count every reply once");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * home.bytes));
    state.counters["files"] = static_cast<double>(home.files.size());
    state.counters["entries"] = static_cast<double>(entries);
}

void idleRefresh(benchmark::State& state, const Shape& shape) {
    const Home& home = homeOf(shape);
    // One source serves all iterations, in incremental mode, because the benchmark measures what a
    // refresh costs once everything has been read.
    auto source = sourceOf(shape, home, ReadMode::incremental);
    source->refresh();
    source->refresh();  // the second makes the change watches
    // Taken after the warm-up, so the check below concerns only what the timed refreshes did.
    const std::size_t entries = source->entries().size();
    for (auto _ : state)
        source->refresh();
    if (source->entries().size() != entries)
        state.SkipWithError("a refresh with nothing new added entries");
    state.counters["files"] = static_cast<double>(home.files.size());
}

// OpenCode: one database of about 100 MB, a message row per reply beside its parts.
struct Database {
    // Must stay declared before `path`, which is built from it: members are initialised in the
    // order of their declaration.
    fs::path folder = temporaryFolder();
    fs::path path = folder / "opencode/opencode.db";
    std::size_t replies = 0;
    Database() {
        fs::create_directories(path.parent_path());
        SqliteDatabase db(path, SqliteDatabase::Mode::readWriteCreate);
        db.value("PRAGMA journal_mode=WAL");
        db.execute(
            "CREATE TABLE session (id text PRIMARY KEY);"
            "CREATE TABLE message (id text PRIMARY KEY, session_id text NOT NULL, time_created "
            "integer NOT NULL, time_updated integer NOT NULL, data text NOT NULL);"
            "CREATE TABLE part (id text PRIMARY KEY, message_id text NOT NULL, session_id text "
            "NOT NULL, time_created integer NOT NULL, time_updated integer NOT NULL, data text "
            "NOT NULL);");
        // One transaction around all the inserts; otherwise each row would be a commit of its own
        // and filling the database would take far longer.
        db.execute("BEGIN");
        // ?3 is used twice, so one bound time fills both time_created and time_updated, and the
        // data is parameter 4. The part statement does the same with ?4, which makes its data
        // parameter 5.
        auto message = db.prepare("INSERT INTO message VALUES (?1, ?2, ?3, ?3, ?4)");
        auto part = db.prepare("INSERT INTO part VALUES (?1, ?2, ?3, ?4, ?4, ?5)");
        // In WAL mode new pages go to the -wal file first, so the main file's size alone would
        // hardly move during the transaction. The second condition lets the loop stop only at a
        // multiple of 1000: if the size is reached at row 35,400, filling goes on until 36,000
        // rows are written.
        for (std::size_t n = 0; fs::file_size(path) + walBytes() < homeBytes || n % 1000; ++n) {
            const std::string id = "msg_" + std::to_string(n);
            // 200 replies to a session: rows 0 to 199 belong to ses_0, row 200 starts ses_1.
            const std::string session = "ses_" + std::to_string(n / 200);
            const auto time = static_cast<std::int64_t>(1798911838000 + n * 1000);
            // The bound JSON holds counts that do not overlap: 1554 + 48 + 4 + 640 = 2246, its
            // total.
            message.bind(1, id)
                .bind(2, session)
                .bind(3, time)
                .bind(
                    4,
                    R"({"role":"assistant","path":{"cwd":"/home/me/p"},"cost":0,"tokens":{"total":2246,"input":1554,"output":48,"reasoning":4,"cache":{"write":0,"read":640}},"modelID":"m","providerID":"p","time":{"created":)" +
                        std::to_string(time) + "}}")
                .run();
            // Gives the reply its bulk, 2,400 bytes of text in a table apart from the one with the
            // token counts.
            part.bind(1, "prt_" + std::to_string(n))
                .bind(2, id)
                .bind(3, session)
                .bind(4, time)
                .bind(5, R"({"type":"text","text":")" + filler(2400, n) + "\"}")
                .run();
            ++replies;
        }
        db.execute("COMMIT");
        // Moves everything from the -wal file into the main file and empties the former, so that
        // plainRead() of `path` and the byte rates based on its size cover all the data. It has to
        // follow COMMIT, as a checkpoint cannot run inside the open transaction.
        db.value("PRAGMA wal_checkpoint(TRUNCATE)");
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    ~Database() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    // A -wal file that does not exist counts as 0. The error has to be tested, because file_size()
    // then returns the largest unsigned value, and adding that would wrap the sum.
    std::uintmax_t walBytes() const {
        std::error_code error;
        const auto size = fs::file_size(path.string() + "-wal", error);
        return error ? 0 : size;
    }
};

// Built on the first call and shared by the three OpenCode benchmarks, then removed at exit. A run
// that filters them all out never spends the time to fill it.
const Database& database() {
    static Database made;
    return made;
}

void openCodePlainRead(benchmark::State& state) {
    const Database& db = database();
    for (auto _ : state)
        benchmark::DoNotOptimize(plainRead({db.path}));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(db.path)));
}

void openCodeColdRead(benchmark::State& state) {
    const Database& db = database();
    std::size_t entries = 0;
    for (auto _ : state) {
        // The path is that of the database file itself, where the other sources are given a list
        // of folders.
        OpenCodeSource source(OpenCodeSource::Variant::openCode, db.path, ReadMode::once);
        source.refresh();
        entries = source.entries().size();
    }
    if (entries != db.replies)
        state.SkipWithError("the cold read did not count every reply once");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(db.path)));
    state.counters["entries"] = static_cast<double>(entries);
}

// Judges idleness by queries, not entries: after the first refresh has read everything, the timed
// ones must leave the query count unchanged, so even a query that returned no rows would fail the
// run.
void openCodeIdleRefresh(benchmark::State& state) {
    OpenCodeSource source(OpenCodeSource::Variant::openCode, database().path);
    source.refresh();
    const std::size_t queries = source.queries();
    for (auto _ : state)
        source.refresh();
    if (source.queries() != queries)
        state.SkipWithError("a refresh with nothing new asked the database");
}

// The value is never needed; initialising it runs the lambda before main(), so the benchmarks are
// registered by the time the library looks for them. They are registered by call because their
// names are put together at run time, such as "coldRead/Qwen Code".
const bool registered = [] {
    for (const Shape& shape : shapes()) {
        const std::string name = shape.name;
        // RegisterBenchmark stores its own copy of the shape, which matters because the list from
        // shapes() is gone before any benchmark runs.
        benchmark::RegisterBenchmark(("plainRead/" + name).c_str(), plainReadOf, shape)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("coldRead/" + name).c_str(), coldRead, shape)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("idleRefresh/" + name).c_str(), idleRefresh, shape)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("plainRead/OpenCode", openCodePlainRead)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("coldRead/OpenCode", openCodeColdRead)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("idleRefresh/OpenCode", openCodeIdleRefresh)
        ->Unit(benchmark::kMicrosecond);
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
