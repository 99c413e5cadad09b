#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "ClaudeLimits.hpp"
#include "Usage.hpp"

namespace kelvara {

// The Claude Code limits file as the source sees it (see ClaudeLimits): read again only
// when it changed since the last look. An empty path reads none. A plain value; used on
// the source's thread.
class ClaudeLimitsFile {
public:
    explicit ClaudeLimitsFile(std::filesystem::path file = {}) : file_(std::move(file)) {}

    const std::filesystem::path& path() const { return file_; }
    // Reads the file again when its identity, size or modification time changed.
    void refresh();
    // The recorded limits in force as of `now`: a window observed after `now` (a clock set
    // back) does not count until then.
    std::optional<RateLimits> limits(double now) const;

private:
    struct Stamp {
        std::uint64_t inode = 0;
        std::int64_t size = -1;
        std::int64_t modified = 0;  // nanoseconds
        friend bool operator==(const Stamp&, const Stamp&) = default;
    };

    std::filesystem::path file_;
    std::optional<ClaudeLimits::Observation> recorded_;
    std::optional<Stamp> stamp_;
};

}  // namespace kelvara
