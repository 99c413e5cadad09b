#pragma once

#include <filesystem>
#include <memory>

#include "Folders.hpp"
#include "LogReader.hpp"
#include "UsageSource.hpp"

namespace kelvara {

// The log sources of the tools, by tool: where a new tool's source is made known.
namespace UsageSources {

// Where the status-line command records Claude Code's limits (ClaudeLimits::defaultPath).
std::filesystem::path defaultClaudeLimitsFile();

// A new, empty source for the tool, reading the tool's folders below `home`; Claude Code's
// source reads its recorded limits from `claudeLimitsFile` (none when empty). Made to read
// once (`mode`), it keeps nothing for later reads.
std::unique_ptr<UsageSource> make(ToolID tool, const std::filesystem::path& home = Folders::home(),
                                  const std::filesystem::path& claudeLimitsFile = {},
                                  ReadMode mode = ReadMode::incremental);

// A factory that makes sources below `home`, with Claude Code's recorded limits read from
// `claudeLimitsFile`, to read in `mode`.
SourceFactory factory(std::filesystem::path home = Folders::home(),
                      std::filesystem::path claudeLimitsFile = defaultClaudeLimitsFile(),
                      ReadMode mode = ReadMode::incremental);

}  // namespace UsageSources

}  // namespace kelvara
