#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvara {

// What an environment variable holds: set and not empty, or none. A seam, so that a test
// can say what the environment holds without changing the process's.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment, read when asked.
Environment processEnvironment();
// An environment where nothing is set.
Environment emptyEnvironment();

// Where the user's files are: the home folder and the base directories of the XDG rules,
// read from the environment each time it is asked (a test or a command may change it).
// Any thread, as long as nobody changes the environment meanwhile.
namespace Folders {

// $HOME when set and not empty, else the user's entry in the password database, else "/".
std::filesystem::path home();

// A base directory of the XDG rules and what decided it.
struct BaseFolder {
    std::filesystem::path path;
    std::string variable;  // the variable that set it ("XDG_DATA_HOME"); empty: the default
};
// $XDG_DATA_HOME, or `home`/.local/share when it is unset, empty or relative (the rules
// ignore a relative value): for a user whose home folder is `home` (a home given on the
// command line) and whose environment is `environment`.
BaseFolder dataHome(const std::filesystem::path& home, const Environment& environment);

// The same rule for the current user: $XDG_CONFIG_HOME or ~/.config, $XDG_STATE_HOME or
// ~/.local/state.
std::filesystem::path configHome();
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
