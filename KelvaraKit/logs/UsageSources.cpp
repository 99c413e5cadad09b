#include "UsageSources.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "ClaudeCodeSource.hpp"
#include "ClaudeLimits.hpp"
#include "CodexSource.hpp"

namespace kelvara {

namespace UsageSources {

std::unique_ptr<UsageSource> make(ToolID tool, const std::filesystem::path& home,
                                  const std::filesystem::path& claudeLimitsFile, ReadMode mode) {
    switch (tool.value()) {
        case ToolID::claudeCode:
            return std::make_unique<ClaudeCodeSource>(ClaudeCodeSource::defaultRoots(home),
                                                      claudeLimitsFile, mode);
        case ToolID::codex:
            return std::make_unique<CodexSource>(CodexSource::defaultRoots(home), mode);
    }
    return nullptr;
}

std::filesystem::path defaultHome() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return home;
    if (const passwd* user = getpwuid(getuid()); user != nullptr && user->pw_dir != nullptr) {
        return user->pw_dir;
    }
    return "/";
}

std::filesystem::path defaultClaudeLimitsFile() {
    return ClaudeLimits::defaultPath();
}

SourceFactory factory(std::filesystem::path home, std::filesystem::path claudeLimitsFile,
                      ReadMode mode) {
    return [home = std::move(home), file = std::move(claudeLimitsFile), mode](ToolID tool) {
        return make(tool, home, file, mode);
    };
}

}  // namespace UsageSources

}  // namespace kelvara
