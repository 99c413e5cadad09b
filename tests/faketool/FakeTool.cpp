/*
 * Adds a test-only tool to the program through the tool table and a usage source that reads plain
 * text logs. fakeTool() registers the table entry, then a maker that builds the source from the
 * roots it is given. On refresh the source walks those roots, parses the lines of their .log files
 * and replaces its entries. fakeRecord() writes lines in the format that readFile() parses.
 */
#include "FakeTool.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "UsageSource.hpp"
#include "UsageSources.hpp"

namespace kelvara::test {

namespace {

// Reads every record again on each refresh: the fake tool's logs are a few lines.
class FakeToolSource final : public UsageSource {
public:
    FakeToolSource(ToolID tool, std::vector<std::filesystem::path> roots)
        : tool_(tool), roots_(std::move(roots)) {}

    ToolID tool() const override { return tool_; }

    bool isInstalled() const override {
        std::error_code error;
        // An error counts as "not a directory", so a missing root is passed over without an
        // exception.
        for (const auto& root : roots_) {
            if (std::filesystem::is_directory(root, error))
                return true;
        }
        return false;
    }

    const std::vector<UsageEntry>& entries() const override { return entries_; }
    std::optional<RateLimits> limits(double) const override { return std::nullopt; }

    void refresh() override {
        std::vector<UsageEntry> read;
        for (const auto& root : roots_) {
            std::error_code error;
            for (std::filesystem::recursive_directory_iterator it(root, error), end;
                 !error && it != end; it.increment(error)) {
                if (it->is_regular_file(error) && it->path().extension() == ".log")
                    readFile(it->path(), read);
            }
        }
        // Every file has been read from its start, so the old entries must go first: merging into
        // them would bring the same records in again.
        entries_.clear();
        merge(entries_, std::move(read));
    }

private:
    static void readFile(const std::filesystem::path& file, std::vector<UsageEntry>& into) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            double time = 0;
            std::string session;
            std::int64_t total = 0, output = 0, cacheRead = 0;
            // A line counts only if all five fields parse; one such as "not a record" already
            // fails at the time and is skipped.
            if (fields >> time >> session >> total >> output >> cacheRead)
                into.emplace_back(time, SessionID(session), total, output, cacheRead);
        }
    }

    ToolID tool_;
    std::vector<std::filesystem::path> roots_;
    std::vector<UsageEntry> entries_;
};

}  // namespace

ToolID fakeTool() {
    // The initialiser of a static local runs once, even with several threads calling, so the tool
    // is not added twice.
    static const ToolID tool = [] {
        const ToolID added = ToolTable::add({
            .rawValue = "ft",
            .displayName = "Fake Tool",
            .shortLabel = "FT",
            .meterColor = "A1B2C3",
            .logs = {.folders = {".faketool"},
                     .variable = std::string(fakeToolVariable),
                     .roots = {"logs"}},
            .hasRateLimits = false,
        });
        UsageSources::addMaker(added, [added](const UsageSources::Setup& setup) {
            return std::make_unique<FakeToolSource>(added, setup.roots);
        });
        return added;
    }();
    return tool;
}

std::string fakeRecord(double time, std::string_view session, std::int64_t total,
                       std::int64_t output, std::int64_t cacheRead) {
    std::ostringstream line;
    // 17 significant digits bring a double back unchanged; the default of 6 would write 1700000000
    // as 1.7e+09.
    line.precision(17);
    line << time << ' ' << session << ' ' << total << ' ' << output << ' ' << cacheRead << '\n';
    return line.str();
}

}  // namespace kelvara::test
