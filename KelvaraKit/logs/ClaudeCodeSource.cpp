#include "ClaudeCodeSource.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "SharedFirstRead.hpp"

namespace kelvara {

namespace {

bool selects(std::string_view name) {
    return name.ends_with(".jsonl");
}

// Files at least, per thread, for the first read to be shared out; and threads at most.
constexpr std::size_t filesPerThread = 2;
constexpr std::size_t maxThreads = 8;

}  // namespace

ClaudeCodeSource::ClaudeCodeSource(std::vector<std::filesystem::path> roots,
                                   std::filesystem::path limitsFile, ReadMode mode)
    : folders_(std::move(roots), selects),
      watch_(selects),
      reader_("\"usage\"", "\"cost-state\"", mode),
      limits_(std::move(limitsFile)) {}

ClaudeCodeSource::~ClaudeCodeSource() = default;
ClaudeCodeSource::ClaudeCodeSource(ClaudeCodeSource&&) noexcept = default;
ClaudeCodeSource& ClaudeCodeSource::operator=(ClaudeCodeSource&&) noexcept = default;

std::vector<std::filesystem::path> ClaudeCodeSource::defaultRoots(
    const std::filesystem::path& home) {
    return logRoots(ToolID::claudeCode, home, emptyEnvironment()).paths;
}

bool ClaudeCodeSource::isInstalled() const {
    return folders_.anyFolder();
}

void ClaudeCodeSource::refresh() {
    // Read once, the files were not kept track of: reading them again would count them twice.
    if (reader_.mode() == ReadMode::once && std::exchange(read_, true))
        return;
    limits_.refresh();
    // All files on a full check, else only those that may have changed.
    const auto& due = watch_.due(folders_);
    const auto& files = watch_.files();
    // The first read of a large history is most of a cold start: it is shared out. Later
    // reads find little that is new, and stay on this thread.
    const std::size_t threads =
        std::min({maxThreads, static_cast<std::size_t>(std::thread::hardware_concurrency()),
                  files.size() / filesPerThread});
    // A first read sees each file whole: its cost-state lines come after every line before
    // them. Later ones may see a file before another that was written earlier.
    settled_ = reader_.mode() == ReadMode::once || reader_.files() == 0;
    if (readAgain_) {
        readAgain(files, threads);
        return;
    }
    if (reader_.files() == 0 && watch_.lastWasFull() && threads >= 2) {
        readInParallel(files, threads);
        return;
    }
    // A file that is not what was read before (rewritten, replaced, cut short) takes back
    // what it added. Its replies' copies in other files, and the cost-state lines of its
    // sessions, were weighed against it: the whole source is read again, so that it holds
    // what a fresh read of the same files holds.
    struct Rewritten {};
    std::vector<UsageEntry> batch;
    try {
        for (std::uint32_t index : due) {
            const std::string file = files[index];
            InFile inFile;
            reader_.read(
                file, file, [] { throw Rewritten(); },
                [&](std::string_view text) {
                    if (auto line = decoder_.decode(text))
                        weigh(*line, inFile, batch);
                });
        }
    } catch (const Rewritten&) {
        readAgain(files, threads);
        return;
    } catch (...) {
        add(std::move(batch));  // what was read stays read
        throw;
    }
    add(std::move(batch));
}

void ClaudeCodeSource::readAgain(const LogFolders::Files& files, std::size_t threads) {
    // Until it is done: a read again that stops or fails is started again next time.
    readAgain_ = true;
    history_.removeIf([](const UsageEntry&) { return true; });
    history_.touchAll();
    copies_ = ClaudeCopies();
    costState_.clear();
    sessionsSeen_.clear();
    const StopFlag* stop = reader_.stop();
    reader_ = LogReader(reader_.marker(), reader_.orMarker(), reader_.mode());
    reader_.setStop(stop);
    settled_ = true;
    if (threads >= 2) {
        readInParallel(files, threads);
        readAgain_ = false;
        return;
    }
    std::vector<UsageEntry> batch;
    for (std::size_t index = 0; index < files.size(); ++index) {
        InFile inFile;
        reader_.read(files[index], files[index], [&](std::string_view text) {
            if (auto line = decoder_.decode(text))
                weigh(*line, inFile, batch);
        });
    }
    add(std::move(batch));
    readAgain_ = false;
}

void ClaudeCodeSource::add(std::vector<UsageEntry> batch) {
    costState_.weigh(history_.entries(), batch);
    history_.add(std::move(batch));
}

void ClaudeCodeSource::readInParallel(const LogFolders::Files& files, std::size_t threads) {
    std::vector<UsageEntry> batch;
    std::vector<std::unique_ptr<LogReader>> readers;
    try {
        readers = SharedFirstRead::read(files, threads, reader_, [&](auto& lines) {
            InFile inFile;
            for (ClaudeCodeLine& line : lines)
                weigh(line, inFile, batch);
        });
    } catch (...) {
        // Nothing of this read is kept: the next one starts again from nothing.
        copies_ = ClaudeCopies();
        costState_.clear();
        sessionsSeen_.clear();
        history_.touchAll();
        throw;
    }
    std::vector<LogReader*> taken;
    for (auto& reader : readers)
        taken.push_back(reader.get());
    reader_.adopt(taken);
    add(std::move(batch));
}

void ClaudeCodeSource::weigh(ClaudeCodeLine& line, InFile& file, std::vector<UsageEntry>& batch) {
    // Both are in the logs: the fork's file, and the parent's replies in it.
    if (sessionsSeen_.saw(line.session))
        history_.touch(line.session);
    if (line.costState) {
        costState_.note(
            ClaudeCostState::Checkpoint{line.session, file.lastTime, line.time.value_or(0),
                                        line.models ? *line.models : ClaudeCostState::Totals()},
            settled_);
        return;
    }
    if (line.owner != line.session) {
        if (sessionsSeen_.saw(line.owner))
            history_.touch(line.owner);
        if (line.time)
            costState_.noteCopy(line.session, line.owner, *line.time);
    }
    if (line.time)
        file.lastTime = line.time;
    ResponseFigures raised = line.figures;
    if (copies_.counts(line.keyed, line.hash, raised) && line.time)
        batch.push_back(claudeCodeEntry(line, raised, *line.time));
}

std::optional<UsageEntry> ClaudeCodeSource::parse(std::string_view text) {
    std::vector<UsageEntry> batch;
    InFile inFile;
    if (auto line = decoder_.decode(text))
        weigh(*line, inFile, batch);
    if (batch.empty())
        return std::nullopt;
    return batch.front();
}

std::vector<SessionID> ClaudeCodeSource::sessionsInLogs() const {
    return sessionsSeen_.sessions();
}

std::vector<SessionID> ClaudeCodeSource::presentInLogs(std::span<const SessionID> among) const {
    return sessionsSeen_.present(among);
}

}  // namespace kelvara
