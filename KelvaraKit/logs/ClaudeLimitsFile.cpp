#include "ClaudeLimitsFile.hpp"

#include <sys/stat.h>

namespace kelvara {

void ClaudeLimitsFile::refresh() {
    if (file_.empty())
        return;
    struct stat info {};
    std::optional<Stamp> stamp;
    if (::stat(file_.c_str(), &info) == 0) {
        stamp = Stamp{
            static_cast<std::uint64_t>(info.st_ino), static_cast<std::int64_t>(info.st_size),
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
    }
    if (stamp == stamp_)
        return;
    stamp_ = stamp;
    // Writers replace the file whole, so it is never seen half written: one that is gone
    // or does not read has no figures.
    recorded_.reset();
    if (stamp)
        recorded_ = ClaudeLimits::read(file_);
}

std::optional<RateLimits> ClaudeLimitsFile::limits(double now) const {
    if (!recorded_)
        return std::nullopt;
    return recorded_->due(now).rateLimits();
}

}  // namespace kelvara
