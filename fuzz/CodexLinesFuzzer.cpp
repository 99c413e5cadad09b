// A Codex rollout file in one input: its first line is the file's name, the others its
// events, parsed through one source so the running totals and rate limits carry from
// line to line. Checks the rules every entry and observation must keep, and that the
// result does not depend on the bytes after a line.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "CodexSource.hpp"
#include "PaddedLines.hpp"

namespace {

struct Outcome {
    std::vector<kelvara::UsageEntry> entries;
    std::optional<kelvara::RateLimits> limits;
    bool operator==(const Outcome&) const = default;
};

Outcome run(const std::uint8_t* data, std::size_t size, char filler) {
    kelvara::fuzzing::PaddedLines lines(data, size, filler);
    std::string name(lines[0]);
    std::string session = kelvara::CodexSource::sessionName(name);
    // The session is the end of the name's stem.
    std::string_view stem =
        std::string_view(name).substr(0, name.size() - std::min<std::size_t>(6, name.size()));
    if (!stem.ends_with(session))
        std::abort();

    kelvara::CodexSource source({});
    Outcome outcome;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto entry = source.parse(lines[i], name, kelvara::SessionID(session));
        if (entry) {
            if (entry->total() < 1 || entry->output() < 0 || entry->cacheRead() < 0)
                std::abort();
            outcome.entries.push_back(*entry);
        }
        auto limits = source.limits(std::numeric_limits<double>::infinity());
        // Limits once seen never go away, and an older observation never replaces a newer.
        if (outcome.limits && (!limits || limits->observedAt < outcome.limits->observedAt))
            std::abort();
        if (limits && !limits->primary && !limits->secondary)
            std::abort();
        outcome.limits = limits;
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (run(data, size, '\0') != run(data, size, '"'))
        std::abort();
    return 0;
}
