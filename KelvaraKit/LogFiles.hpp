#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace kelvara::LogFiles {

// Every file below the roots (at any depth, hidden ones included) whose name `selects`,
// root by root, in the order the folders list them. Folders that cannot be read are
// passed over; symbolic links to folders are not followed, so links cannot make the walk
// loop, while a link with a selected name is listed like a file. Never fails.
std::vector<std::filesystem::path> collect(const std::vector<std::filesystem::path>& roots,
                                           const std::function<bool(std::string_view)>& selects);

// At least one of the roots exists and is a folder (a link to a folder counts).
bool anyFolder(const std::vector<std::filesystem::path>& roots);

}  // namespace kelvara::LogFiles
