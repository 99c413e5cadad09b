#include "JsonLinesSource.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "FileDescriptor.hpp"
#include "JsonLine.hpp"
#include "Timestamp.hpp"

namespace kelvara {

JsonLinesSource::JsonLinesSource(ToolID tool, std::vector<std::filesystem::path> roots,
                                 LogFolders::Selects selects, std::string_view marker,
                                 ReadMode mode, Repeats repeats)
    : tool_(tool),
      folders_(std::move(roots), selects),
      watch_(selects),
      reader_(marker, mode),
      json_(std::make_unique<JsonLine::Parser>()),
      repeats_(repeats) {}

JsonLinesSource::~JsonLinesSource() = default;
JsonLinesSource::JsonLinesSource(JsonLinesSource&&) noexcept = default;
JsonLinesSource& JsonLinesSource::operator=(JsonLinesSource&&) noexcept = default;

std::vector<std::string> JsonLinesSource::takeNotices() {
    return std::exchange(notices_, {});
}

namespace {

std::uint64_t keyHash(const JsonLinesSource::Usage& usage) {
    const std::hash<std::string_view> hash;
    return hash(usage.key) ^ (hash(usage.keyPart) * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL);
}

}  // namespace

void JsonLinesSource::readFile(const std::string& file, std::vector<UsageEntry>& batch,
                               bool& restarted) {
    // Made only when needed: most refreshes find nothing new in most files.
    std::optional<SessionID> session;
    bool unknown = false;
    reader_.read(
        file, file, [&] { restarted = true; },
        [&](std::string_view text) {
            Usage usage;
            const Line line = decode(*json_, text, usage);
            std::optional<double> time;
            if (line == Line::usage) {
                time = Timestamp::parse(usage.timestamp);
                if (!time)
                    unknown = true;
            } else if (line == Line::unknown) {
                unknown = true;
            }
            const bool keyed = !usage.key.empty() || !usage.keyPart.empty();
            const std::uint64_t key = keyed ? keyHash(usage) : 0;
            if (!time) {
                json_->done();
                return;
            }
            if (!session)
                session = SessionID(sessionOf(file));
            if (seen_.saw(*session))
                history_.touch(*session);
            ProjectID project = usage.project.empty() ? ProjectID() : ProjectID(usage.project);
            if (usage.project.empty()) {
                const std::uint64_t of = std::hash<std::string>{}(file);
                auto found = projects_.find(of);
                if (found == projects_.end())
                    found = projects_.emplace(of, ProjectID(projectOf(file))).first;
                project = found->second;
            }
            if (usage.model != lastModelText_) {
                lastModelText_.assign(usage.model);
                lastModel_ = usage.model.empty() ? ModelID() : ModelID(usage.model);
            }
            const UsageEntry entry(*time, *session, usage.counts, lastModel_, project);
            json_->done();  // the line's texts are not needed any more
            if (keyed && repeats_ == Repeats::keepLast) {
                keepLast(key, entry, batch);
            } else if ((!keyed || counted_.insert(key).second) && entry.total() > 0) {
                batch.push_back(entry);
            }
        });
    if (unknown && !std::exchange(noticed_, true)) {
        notices_.push_back(std::string(tool_.displayName()) +
                           " wrote a session file Kelvara does not understand: " + file);
    }
}

void JsonLinesSource::keepLast(std::uint64_t key, const UsageEntry& entry,
                               std::vector<UsageEntry>& batch) {
    auto [found, isNew] = kept_.try_emplace(key, entry);
    UsageEntry counted = entry;
    if (!isNew) {
        // A copy in another file (a resume's passing copy of the session) stays with the
        // session that wrote the reply first.
        counted.session = found->second.session;
        if (found->second == counted)
            return;  // written again as it was: the usual case
        // One entry equal to the old one goes, from this batch if it is there.
        const UsageEntry old = std::exchange(found->second, counted);
        if (auto inBatch = std::find(batch.begin(), batch.end(), old); inBatch != batch.end()) {
            batch.erase(inBatch);
        } else {
            // The first equal one, by its place (the predicate may be asked twice about it).
            const UsageEntry* withdrawn = nullptr;
            history_.removeIf([&](const UsageEntry& each) {
                if (withdrawn == nullptr && each == old)
                    withdrawn = &each;
                return &each == withdrawn;
            });
        }
    }
    if (counted.total() > 0)
        batch.push_back(counted);
}

std::string JsonLinesSource::firstLine(const std::string& path) {
    constexpr std::size_t longest = 64 << 10;
    std::string line;
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file)
        return line;
    line.resize(longest);
    ssize_t got = 0;
    std::size_t have = 0;
    while (have < longest && (got = ::read(file.get(), line.data() + have, longest - have)) > 0) {
        have += static_cast<std::size_t>(got);
        if (line.find('\n', have - static_cast<std::size_t>(got)) < have)
            break;
    }
    const std::size_t end = std::min(line.find('\n'), have);
    line.resize(end == std::string::npos ? 0 : end);
    return line;
}

void JsonLinesSource::startAfresh() {
    history_.removeIf([](const UsageEntry&) { return true; });
    history_.touchAll();
    counted_.clear();
    kept_.clear();
    projects_.clear();
    seen_.clear();
    const StopFlag* stop = reader_.stop();
    reader_ = LogReader(reader_.marker(), reader_.mode());
    reader_.setStop(stop);
}

void JsonLinesSource::refresh() {
    // Read once, the files were not kept track of: reading them again would count them twice.
    if (reader_.mode() == ReadMode::once && std::exchange(read_, true))
        return;
    // All files on a full check, else only those that may have changed.
    const auto& due = watch_.due(folders_);
    const auto& files = watch_.files();
    std::vector<UsageEntry> batch;
    bool restarted = false;
    try {
        for (std::uint32_t index : due)
            readFile(files[index], batch, restarted);
        if (restarted) {
            // Which responses the changed file held first is not known any more: all files
            // are read again, in walk order, as a first read would.
            batch.clear();
            startAfresh();
            bool again = false;
            for (std::size_t index = 0; index < files.size(); ++index)
                readFile(files[index], batch, again);
        }
    } catch (...) {
        history_.add(std::move(batch));  // what was read stays read
        throw;
    }
    history_.add(std::move(batch));
    if (reader_.mode() == ReadMode::once) {
        counted_ = {};
        kept_ = {};
    }
}

}  // namespace kelvara
