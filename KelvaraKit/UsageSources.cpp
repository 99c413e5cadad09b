/*
 * Builds the usage source that belongs to a tool, reading from that tool's default folders under
 * the given home; a tool without a case gives nullptr.
 */
#include "ClaudeCodeSource.hpp"
#include "CodexSource.hpp"
#include "UsageSource.hpp"

namespace kelvara {

std::unique_ptr<UsageSource> UsageSources::make(ToolID tool, const std::filesystem::path& home) {
    switch (tool.value()) {
        case ToolID::claudeCode:
            return std::make_unique<ClaudeCodeSource>(ClaudeCodeSource::defaultRoots(home));
        case ToolID::codex:
            return std::make_unique<CodexSource>(CodexSource::defaultRoots(home));
    }
    return nullptr;
}

}  // namespace kelvara
