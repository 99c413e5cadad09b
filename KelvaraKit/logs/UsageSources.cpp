#include "UsageSources.hpp"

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
