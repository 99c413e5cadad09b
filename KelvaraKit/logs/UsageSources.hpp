#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "Folders.hpp"
#include "LogReader.hpp"
#include "LogRoots.hpp"
#include "UsageSource.hpp"

namespace kelvara {

// The log sources of the tools, by tool. What a tool is (its name, colour, folders) is its
// entry in the table of tools (Tools.hpp), which the libraries below this one and the
// views read; what reads its logs is here, one maker per tool, because the sources are this
// library's own.
namespace UsageSources {

// Where the status-line command records Claude Code's limits (ClaudeLimits::defaultPath).
std::filesystem::path defaultClaudeLimitsFile();

// What a source is made with.
struct Setup {
    std::vector<std::filesystem::path> roots;  // ToolTable::logRoots
    // Where `kelvara-cli statusline` records the limits a tool shows its status line
    // (Claude Code's); none when empty, and no other tool has one.
    std::filesystem::path limitsFile;
    // Made to read once, a source keeps nothing for later reads.
    ReadMode mode = ReadMode::incremental;
};
using Maker = std::function<std::unique_ptr<UsageSource>(const Setup&)>;

// From now on `tool`'s sources are made by `maker`: for a tool added to the table after
// the built-in ones (a test's). Any thread, before the factories that are to make it run.
void addMaker(ToolID tool, Maker maker);

// A new, empty source for the tool, reading the tool's folders for a user whose home folder
// is `home` (the folders the tool's variable names, when `environment` sets it); the
// recorded limits are read from `claudeLimitsFile` (none when empty). Made to read once
// (`mode`), it keeps nothing for later reads. None for a tool without a maker.
std::unique_ptr<UsageSource> make(ToolID tool, const std::filesystem::path& home = Folders::home(),
                                  const std::filesystem::path& claudeLimitsFile = {},
                                  ReadMode mode = ReadMode::incremental,
                                  const Environment& environment = processEnvironment());

// A factory that makes sources as `make` does.
SourceFactory factory(std::filesystem::path home = Folders::home(),
                      std::filesystem::path claudeLimitsFile = defaultClaudeLimitsFile(),
                      ReadMode mode = ReadMode::incremental,
                      Environment environment = processEnvironment());

}  // namespace UsageSources

}  // namespace kelvara
