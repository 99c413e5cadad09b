#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Folders.hpp"  // Environment
#include "Tools.hpp"

namespace kelvara {

// The folders a tool's logs are read from (its table entry's LogPlaces, resolved), and
// what decided them.
struct LogRoots {
    std::vector<std::filesystem::path> paths;
    // The tool's own folders the roots are below (its settings are there too), in order.
    std::vector<std::filesystem::path> folders;
    // The environment variable that moved them ("CODEX_HOME"), or empty when they are the
    // tool's usual folders below the home folder.
    std::string movedBy;
};

// The roots of `tool`'s logs for a user whose home folder is `home`: the tool's variable
// (taken as the tool takes it: "~" and a leading "~/" stand for `home`, a relative
// path is taken from the current folder) or, without it, its folders below `home`.
LogRoots logRoots(ToolID tool, const std::filesystem::path& home,
                  const Environment& environment = processEnvironment());

}  // namespace kelvara
