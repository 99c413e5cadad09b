#include "Folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace kelvara::Folders {

namespace {

std::optional<std::filesystem::path> absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/')
        return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace

std::filesystem::path home() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return home;
    if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr)
        return user->pw_dir;
    return "/";
}

std::filesystem::path configHome() {
    return absoluteVariable("XDG_CONFIG_HOME").value_or(home() / ".config");
}

std::filesystem::path stateHome() {
    return absoluteVariable("XDG_STATE_HOME").value_or(home() / ".local" / "state");
}

std::optional<std::filesystem::path> runtimeFolder() {
    return absoluteVariable("XDG_RUNTIME_DIR");
}

std::filesystem::path kelvaraState() {
    return stateHome() / "kelvara";
}

std::filesystem::path kelvaraConfig() {
    return configHome() / "kelvara";
}

}  // namespace kelvara::Folders
