#pragma once

#include <filesystem>
#include <optional>

namespace kelvara {

// Where the user's files are: the home folder and the base directories of the XDG rules,
// read from the environment each time (a test or a command may change it). Any thread, as
// long as nobody changes the environment meanwhile.
namespace Folders {

// $HOME when set and not empty, else the user's entry in the password database, else "/".
std::filesystem::path home();

// $XDG_CONFIG_HOME, or ~/.config when it is unset, empty or relative (the rules ignore a
// relative one).
std::filesystem::path configHome();
// $XDG_STATE_HOME, or ~/.local/state, by the same rule.
std::filesystem::path stateHome();
// $XDG_RUNTIME_DIR when set and absolute; none otherwise (the rules leave the fallback to
// the program).
std::optional<std::filesystem::path> runtimeFolder();

// Kelvara's own folders inside them: its state (the history, the Claude limits) and its
// settings.
std::filesystem::path kelvaraState();
std::filesystem::path kelvaraConfig();

}  // namespace Folders

}  // namespace kelvara
