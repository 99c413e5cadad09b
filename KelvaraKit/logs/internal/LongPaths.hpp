#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <string_view>

namespace kelvara {

// A log or folder whose path is longer than the system lets a path be (PATH_MAX) cannot be
// opened by its path, and is not read. That is said once a run on standard error, with the
// start of the path, rather than left to look like a tool that wrote nothing there. Any
// thread.
inline void sayPathTooLong(std::string_view path) {
    static std::atomic<bool> said{false};
    if (said.exchange(true))
        return;
    constexpr std::size_t shown = 160;
    std::fprintf(stderr,
                 "kelvara: logs under %.*s... are not read: their paths are longer than the "
                 "%d bytes the system allows\n",
                 static_cast<int>(std::min(path.size(), shown)), path.data(), PATH_MAX);
}

}  // namespace kelvara
