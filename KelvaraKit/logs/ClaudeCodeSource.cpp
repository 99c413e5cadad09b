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
      reader_("\"usage\"", mode),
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
    if (reader_.files() == 0 && watch_.lastWasFull() && threads >= 2) {
        readInParallel(files, threads);
        return;
    }
    std::vector<UsageEntry> batch;
    try {
        for (std::uint32_t index : due) {
            const std::string file = files[index];
            // A file with new content is read again from its start; the message keys drop
            // what was counted before.
            reader_.read(file, file, [&](std::string_view text) {
                if (auto line = decoder_.decode(text))
                    weigh(*line, batch);
            });
        }
    } catch (...) {
        history_.add(std::move(batch));  // what was read stays read
        throw;
    }
    history_.add(std::move(batch));
}

void ClaudeCodeSource::readInParallel(const LogFolders::Files& files, std::size_t threads) {
    std::vector<UsageEntry> batch;
    std::vector<std::unique_ptr<LogReader>> readers;
    try {
        readers = SharedFirstRead::read(files, threads, reader_, [&](auto& lines) {
            for (ClaudeCodeLine& line : lines)
                weigh(line, batch);
        });
    } catch (...) {
        // Nothing of this read is kept: the next one starts again from nothing.
        copies_ = ClaudeCopies();
        sessionsSeen_.clear();
        history_.touchAll();
        throw;
    }
    std::vector<LogReader*> taken;
    for (auto& reader : readers)
        taken.push_back(reader.get());
    reader_.adopt(taken);
    history_.add(std::move(batch));
}

void ClaudeCodeSource::weigh(ClaudeCodeLine& line, std::vector<UsageEntry>& batch) {
    if (sessionsSeen_.saw(line.session))
        history_.touch(line.session);
    if (copies_.counts(line.keyed, line.hash, line.figures) && line.time) {
        batch.push_back(UsageEntry{*line.time, line.session, line.figures.total,
                                   line.figures.output, line.figures.cacheRead});
    }
}

std::optional<UsageEntry> ClaudeCodeSource::parse(std::string_view text) {
    std::vector<UsageEntry> batch;
    if (auto line = decoder_.decode(text))
        weigh(*line, batch);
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
