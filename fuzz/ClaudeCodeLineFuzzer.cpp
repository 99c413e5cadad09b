// Claude Code log lines (one per input line, through one source so the message keys of
// earlier lines are in play): no crash, no undefined behaviour, and the same entries
// whatever bytes follow a line in the reader's buffer.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ClaudeCodeSource.hpp"
#include "PaddedLines.hpp"

namespace {

std::vector<kelvara::UsageEntry> entries(const std::uint8_t* data, std::size_t size, char filler) {
    kelvara::fuzzing::PaddedLines lines(data, size, filler);
    kelvara::ClaudeCodeSource source({});
    std::vector<kelvara::UsageEntry> found;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (auto entry = source.parse(lines[i])) {
            if (entry->total() < 0 || entry->output() < 0 || entry->cacheRead() < 0)
                std::abort();  // a count below 0 is read as 0
            found.push_back(*entry);
        }
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (entries(data, size, '\0') != entries(data, size, '"'))
        std::abort();
    return 0;
}
