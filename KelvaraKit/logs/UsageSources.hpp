#pragma once

#include <filesystem>
#include <memory>

#include "UsageSource.hpp"

namespace kelvara {

// The log sources of the tools, by tool: where a new tool's source is made known.
namespace UsageSources {

// The current user's home folder ($HOME, else the password database).
std::filesystem::path defaultHome();

// A new, empty source for the tool, reading the tool's folders below `home`.
std::unique_ptr<UsageSource> make(ToolID tool, const std::filesystem::path& home = defaultHome());

// A factory that makes sources below `home`.
SourceFactory factory(std::filesystem::path home = defaultHome());

}  // namespace UsageSources

}  // namespace kelvara
