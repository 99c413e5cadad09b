/*
 * Works out the user's base folders, and Kelvara's own inside them, from environment lookups. The
 * XDG variables share one rule, which takes an absolute value or else a fallback and notes which
 * variable decided.
 */
#include "Folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace kelvara {

Environment processEnvironment() {
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise, hence the copy.
        const char* value = std::getenv(std::string(name).c_str());
        if (value == nullptr || *value == '\0')
            return std::nullopt;
        return std::string(value);
    };
}

Environment emptyEnvironment() {
    return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

namespace Folders {

namespace {

BaseFolder baseFolder(const char* variable, const std::filesystem::path& fallback,
                      const Environment& environment) {
    // front() needs a non-empty value, so an Environment must give none for an empty variable, as
    // processEnvironment() does.
    if (auto value = environment(variable); value && value->front() == '/')
        return {*value, variable};
    return {fallback, {}};
}

}  // namespace

std::filesystem::path home() {
    if (auto home = processEnvironment()("HOME"))
        return *home;
    // The entry is in static storage that later calls may overwrite; returning a path copies the
    // text out.
    if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr)
        return user->pw_dir;
    return "/";
}

BaseFolder dataHome(const std::filesystem::path& home, const Environment& environment) {
    return baseFolder("XDG_DATA_HOME", home / ".local" / "share", environment);
}

std::filesystem::path configHome() {
    return baseFolder("XDG_CONFIG_HOME", home() / ".config", processEnvironment()).path;
}

std::filesystem::path stateHome() {
    return baseFolder("XDG_STATE_HOME", home() / ".local" / "state", processEnvironment()).path;
}

std::optional<std::filesystem::path> runtimeFolder() {
    BaseFolder folder = baseFolder("XDG_RUNTIME_DIR", {}, processEnvironment());
    // No variable decided, so the path is the empty fallback.
    if (folder.variable.empty())
        return std::nullopt;
    return folder.path;
}

std::filesystem::path kelvaraState() {
    return stateHome() / "kelvara";
}

std::filesystem::path kelvaraConfig() {
    return configHome() / "kelvara";
}

}  // namespace Folders

}  // namespace kelvara
