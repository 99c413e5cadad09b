// Logs that change under the reader between two refresh cycles, or while it reads: each
// fault must end in the right figures, with nothing lost and nothing counted twice once
// the file is back. The reference is always a fresh source reading the final tree.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClaudeCodeSource.hpp"
#include "CodexSource.hpp"
#include "FlashError.hpp"
#include "MeterFlasher.hpp"
#include "SimulatedChipTransport.hpp"
#include "TemporaryFolder.hpp"
#include "UsageEngine.hpp"
#include "UsageSources.hpp"

namespace kelvara {
namespace {

namespace fs = std::filesystem;
using test::TemporaryFolder;
using Entries = std::vector<UsageEntry>;

std::string at(int second) {
    char text[40];
    std::snprintf(text, sizeof text, "2025-06-01T12:%02d:%02d.000Z", second / 60 % 60, second % 60);
    return text;
}

// One tool's log file in a tree, and how to write its lines.
struct Tool {
    const char* name;
    std::string file;                        // below the tree's root
    std::function<std::string(int n)> line;  // the n-th usage line (from 1), with newline
    std::function<std::unique_ptr<UsageSource>(const fs::path& home)> source;
};

std::string claudeLine(int n, const std::string& padding = "") {
    return R"({"type":"assistant","sessionId":"s1","message":{"id":"msg_)" + std::to_string(n) +
           R"(","content":[{"type":"text","text":"answer )" + padding +
           R"("}],"usage":{"input_tokens":)" + std::to_string(n) +
           R"(,"output_tokens":2,"cache_read_input_tokens":3}},"requestId":"req_)" +
           std::to_string(n) + R"(","timestamp":")" + at(n) + "\"}\n";
}

// Running totals that grow by 100 a line, so each event adds 100.
std::string codexLine(int n, const std::string& padding = "") {
    return R"({"timestamp":")" + at(n) +
           R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":1,"cached_input_tokens":)" +
           std::to_string(10 * n) + R"(,"output_tokens":)" + std::to_string(20 * n) +
           R"(,"total_tokens":)" + std::to_string(100 * n) + R"(}},"rate_limits":null,"note":")" +
           padding + "\"}}\n";
}

const Tool claudeCode{
    "Claude Code", ".claude/projects/p/session.jsonl", [](int n) { return claudeLine(n); },
    [](const fs::path& home) {
        return std::make_unique<ClaudeCodeSource>(ClaudeCodeSource::defaultRoots(home));
    }};
const Tool codex{"Codex",
                 ".codex/sessions/2025/06/01/"
                 "rollout-2025-06-01T12-00-00-019aad50-a7e6-7422-b7a8-0b384290624f.jsonl",
                 [](int n) { return codexLine(n); },
                 [](const fs::path& home) {
                     return std::make_unique<CodexSource>(CodexSource::defaultRoots(home));
                 }};

std::string linesUpTo(const Tool& tool, int count) {
    std::string text;
    for (int n = 1; n <= count; ++n)
        text += tool.line(n);
    return text;
}

// A tree as real ones come: the log, links that loop (file and folder), and a folder link
// that leads back up.
void writeTree(const TemporaryFolder& tree, const Tool& tool, const std::string& content) {
    auto file = tree.write(tool.file, content);
    auto folder = file.parent_path();
    fs::create_symlink("rollout-b.jsonl", folder / "rollout-a.jsonl");
    fs::create_symlink("rollout-a.jsonl", folder / "rollout-b.jsonl");
    fs::create_symlink(".", folder / "self");
    fs::create_symlink(tree.root(), folder / "home");
}

Entries freshRead(const Tool& tool, const TemporaryFolder& tree) {
    auto source = tool.source(tree.root());
    source->refresh();
    return source->entries();
}

struct Fault {
    const char* name;
    std::function<void(const fs::path& file)> apply;
    std::function<void(const fs::path& file)> undo;  // before the original and a new line return
    bool shrinks = false;                            // the file is seen shorter
};

std::uintmax_t firstLineLength(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    std::getline(in, line);
    return line.size() + 1;
}

void removeAnything(const fs::path& file) {
    fs::remove_all(file);
}

const Fault faults[] = {
    {"deleted", removeAnything, removeAnything},
    {"replaced by a folder",
     [](const fs::path& f) {
         fs::remove(f);
         fs::create_directory(f);
     },
     removeAnything},
    {"replaced by a pipe without writer",
     [](const fs::path& f) {
         fs::remove(f);
         ::mkfifo(f.c_str(), 0644);
     },
     removeAnything},
    {"replaced by a link loop",
     [](const fs::path& f) {
         fs::remove(f);
         fs::create_symlink(f.filename(), f);
     },
     removeAnything},
    {"truncated inside its second line",
     [](const fs::path& f) { fs::resize_file(f, firstLineLength(f) + 10); }, removeAnything, true},
    {"replaced by a copy under a new inode",
     [](const fs::path& f) {
         fs::copy_file(f, f.native() + ".new");
         fs::rename(f.native() + ".new", f);
     },
     [](const fs::path&) {}},
};

TEST(FaultInjection, ALogThatChangesBetweenCyclesEndsWithNothingLostOrCountedTwice) {
    for (const Tool* tool : {&claudeCode, &codex}) {
        for (const auto& fault : faults) {
            SCOPED_TRACE(std::string(tool->name) + ", " + fault.name);
            TemporaryFolder tree;
            writeTree(tree, *tool, linesUpTo(*tool, 3));
            const auto file = tree.path(tool->file);
            auto source = tool->source(tree.root());
            source->refresh();
            const Entries baseline = source->entries();
            ASSERT_EQ(baseline.size(), 3u);

            fault.apply(file);
            source->refresh();  // must come back: a pipe must not block it
            // A shrunken file takes back what it added: what is left of it is read again.
            if (fault.shrinks) {
                EXPECT_EQ(source->entries(), freshRead(*tool, tree));
                EXPECT_EQ(source->entries().size(), 1u);
            } else {
                EXPECT_EQ(source->entries(), baseline);
            }

            fault.undo(file);
            tree.write(tool->file, linesUpTo(*tool, 4));
            source->refresh();
            EXPECT_EQ(source->entries(), freshRead(*tool, tree));
            EXPECT_EQ(source->entries().size(), 4u);
        }
    }
}

// Unreadable as a file can be for its user: chmod 0 (root reads everything, so as root the
// check runs in a child that drops to the nobody user).
int unreadableBetweenCycles(const Tool& tool, const TemporaryFolder& tree) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
        return 10;
    const auto file = tree.path(tool.file);
    auto source = tool.source(tree.root());
    source->refresh();
    if (source->entries().size() != 3)
        return 11;
    if (::chmod(file.c_str(), 0) != 0)
        return 12;
    if (::open(file.c_str(), O_RDONLY) >= 0)
        return 13;  // still readable: the check would prove nothing
    source->refresh();
    if (source->entries().size() != 3)
        return 14;
    ::chmod(file.c_str(), 0644);
    tree.append(tool.file, tool.line(4));
    source->refresh();
    return source->entries() == freshRead(tool, tree) && source->entries().size() == 4 ? 0 : 15;
}

TEST(FaultInjection, AnUnreadableLogIsReadOnceItCanBe) {
    for (const Tool* tool : {&claudeCode, &codex}) {
        SCOPED_TRACE(tool->name);
        TemporaryFolder tree;
        writeTree(tree, *tool, linesUpTo(*tool, 3));
        if (::geteuid() == 0) {
            // The dropped child must be able to open the file up again and to write to it.
            ASSERT_EQ(::chown(tree.path(tool->file).c_str(), 65534, 65534), 0);
        }
        EXPECT_EXIT(std::_Exit(unreadableBetweenCycles(*tool, tree)), ::testing::ExitedWithCode(0),
                    "");
    }
}

// A 16 MB line (a pasted image, a long tool output) that is still being written when one
// cycle reads, and complete at the next: counted once, whole, with its neighbours.
TEST(FaultInjection, ASixteenMegabyteLineHalfWrittenAtOneCycleCountsOnceAtTheNext) {
    const std::string huge(16 << 20, 'x');
    const std::pair<const Tool*, std::string> cases[] = {
        {&claudeCode, claudeLine(2, huge)},
        {&codex, codexLine(2, huge)},
    };
    for (const auto& [tool, line] : cases) {
        SCOPED_TRACE(tool->name);
        TemporaryFolder tree;
        writeTree(tree, *tool, tool->line(1) + line.substr(0, line.size() / 2));
        auto source = tool->source(tree.root());
        source->refresh();
        EXPECT_EQ(source->entries().size(), 1u);

        tree.append(tool->file, line.substr(line.size() / 2) + tool->line(3));
        source->refresh();
        EXPECT_EQ(source->entries(), freshRead(*tool, tree));
        EXPECT_EQ(source->entries().size(), 3u);
    }
}

// The tool appends while the cycles read, each line in two writes. Rounds of lines are
// written freely while the reader runs; each round ends with half a line that stays half
// written until a cycle has read it. Every line is counted exactly once in the end.
TEST(FaultInjection, LinesAppendedWhileTheCyclesReadAreCountedExactlyOnce) {
    constexpr int rounds = 30;
    constexpr int linesPerRound = 50;
    constexpr std::size_t lineCount = rounds * linesPerRound;
    for (const Tool* tool : {&claudeCode, &codex}) {
        SCOPED_TRACE(tool->name);
        TemporaryFolder tree;
        writeTree(tree, *tool, "");
        auto source = tool->source(tree.root());
        std::atomic<int> cycles = 0;
        std::atomic<bool> written = false;
        std::thread writer([&] {
            int fd = ::open(tree.path(tool->file).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            int n = 1;
            for (int round = 0; round < rounds; ++round) {
                for (int i = 0; i < linesPerRound; ++i, ++n) {
                    const std::string line = tool->line(n);
                    const std::size_t half = i + 1 == linesPerRound ? line.size() / 2 : 0;
                    EXPECT_EQ(::write(fd, line.data(), half), static_cast<ssize_t>(half));
                    if (half > 0) {
                        const int seen = cycles;
                        while (cycles == seen)
                            std::this_thread::yield();
                    }
                    EXPECT_EQ(::write(fd, line.data() + half, line.size() - half),
                              static_cast<ssize_t>(line.size() - half));
                }
            }
            ::close(fd);
            written = true;
        });
        std::size_t partial = 0;  // cycles that found some lines but not all
        while (!written) {
            source->refresh();
            ++cycles;
            const std::size_t count = source->entries().size();
            partial += count > 0 && count < lineCount;
        }
        writer.join();
        source->refresh();
        EXPECT_GE(partial, static_cast<std::size_t>(rounds - 1));
        EXPECT_EQ(source->entries().size(), lineCount);
        EXPECT_EQ(source->entries(), freshRead(*tool, tree));
    }
}

// --- a device that floods the line during an update ----------------------------------

// The simulated chip behind a line that also carries a never-ending stream of bytes: each
// receive() brings the flood once more, as a meter printing its crash loop at full speed
// would. Gives up (failing the test) after 256 KiB, about 23 s of a busy 115200-baud line.
class FloodedLine final : public FlashTransport {
public:
    FloodedLine(Bytes flood, bool chipAnswers)
        : flood_(std::move(flood)), chip_(chipAnswers ? SimulatedRom::Faults{} : silentChip()) {}

    void send(const Bytes& bytes) override { chip_.send(bytes); }
    Bytes receive() override {
        flooded_ += flood_.size();
        if (flooded_ > 256 * 1024)
            throw std::runtime_error("the flasher is still reading the flood");
        Bytes bytes = flood_;
        Bytes answer = chip_.receive();
        bytes.insert(bytes.end(), answer.begin(), answer.end());
        return bytes;
    }
    void setLines(bool dataTerminalReady, bool requestToSend) override {
        chip_.setLines(dataTerminalReady, requestToSend);
    }
    void pause(double seconds) override { chip_.pause(seconds); }

    SimulatedChipTransport& chip() { return chip_; }

private:
    static SimulatedRom::Faults silentChip() {
        SimulatedRom::Faults faults;
        faults.silent = true;
        return faults;
    }

    Bytes flood_;
    SimulatedChipTransport chip_;
    std::size_t flooded_ = 0;
};

// Bytes this process has read so far, from /proc/self/io.
std::uint64_t bytesRead() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:")
            return value;
    }
    return 0;
}

// A log of 16 GiB whose lines are 4 MiB of zero bytes: sparse, so it costs almost nothing
// to make, and its read still takes many seconds.
void writeHugeSparseLog(const TemporaryFolder& tree, std::string_view relative) {
    const auto path = tree.write(relative, "");
    const int file = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    constexpr off_t line = off_t(4) << 20;
    for (off_t end = line; end <= (off_t(16) << 30); end += line)
        ASSERT_EQ(::pwrite(file, "\n", 1, end - 1), 1);
    ::close(file);
}

TEST(FaultInjection, AnEngineThatGoesAwayEndsTheReadUnderWayWithinASecond) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        ToolID tool;
        const char* huge;
        int small;  // more files beside it: a first read of several files is shared out
    };
    const Case cases[] = {
        {"one Claude Code log", ToolID::claudeCode, ".claude/projects/p/huge.jsonl", 0},
        {"Claude Code, shared out", ToolID::claudeCode, ".claude/projects/p/huge.jsonl", 7},
        {"one Codex rollout", ToolID::codex,
         ".codex/sessions/2026/01/01/rollout-2026-01-01T00-00-00-0001.jsonl", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder home;
        writeHugeSparseLog(home, c.huge);
        for (int i = 0; i < c.small; ++i)
            home.write(".claude/projects/p/small-" + std::to_string(i) + ".jsonl", "{}\n");
        auto engine = std::make_unique<UsageEngine>(UsageSources::factory(home.root()));
        const std::uint64_t before = bytesRead();
        auto snapshots = engine->snapshots({c.tool}, 1.8e9);
        // Gone once the read is under way, not after a guessed time.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (bytesRead() - before < (64u << 20) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(bytesRead() - before, 64u << 20);
        const auto going = std::chrono::steady_clock::now();
        engine.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - going, 1s);
        // What was read part way is not given as figures.
        ASSERT_EQ(snapshots.wait_for(0s), std::future_status::ready);
        EXPECT_TRUE(snapshots.get().empty());
    }
}

TEST(FaultInjection, AFloodingDeviceEndsTheUpdateInTimeOrDoesNotStopIt) {
    const std::string text = "E (1234) task_wdt: Task watchdog got triggered\r\n";
    const Bytes crashLoop(text.begin(), text.end());
    // Answers to a command the flasher never sends, one after another.
    const Bytes foreignReplies{0xC0, 0x01, 0x55, 0x02, 0x00, 0, 0, 0, 0, 0x00, 0x00, 0xC0};
    struct Case {
        const char* name;
        Bytes flood;
        bool chipAnswers;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"text, no boot loader", crashLoop, false,
         "The meter didn't go into update mode. Unplug it, plug it back in and try again."},
        {"foreign replies, no boot loader", foreignReplies, false,
         "The meter didn't go into update mode. Unplug it, plug it back in and try again."},
        {"text around a working boot loader", crashLoop, true, std::nullopt},
    };
    Bytes image(3000, 0x5A);
    image[0] = 0xE9;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FloodedLine line(c.flood, c.chipAnswers);
        std::optional<std::string> error;
        try {
            MeterFlasher(line).flash(image, MeterFlasher::applicationOffset, {});
        } catch (const FlashError& failure) {
            error = failure.description();
        } catch (const std::runtime_error& failure) {
            error = failure.what();
        }
        EXPECT_EQ(error, c.error);
        // Four resets of eight syncs, each given up after its 0.15 s: under 10 s of line time.
        EXPECT_LT(line.chip().now(), 10.0);
    }
}

}  // namespace
}  // namespace kelvara
