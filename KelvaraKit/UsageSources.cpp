#include "UsageSource.hpp"

// Placeholder until the log-reading sources exist: a source that is never installed.
namespace kelvara {

namespace {

class EmptySource final : public UsageSource {
public:
    explicit EmptySource(ToolID tool) : tool_(tool) {}
    ToolID tool() const override { return tool_; }
    bool isInstalled() const override { return false; }
    const std::vector<UsageEntry>& entries() const override { return entries_; }
    std::optional<RateLimits> limits() const override { return std::nullopt; }
    void refresh() override {}

private:
    ToolID tool_;
    std::vector<UsageEntry> entries_;
};

}  // namespace

std::unique_ptr<UsageSource> UsageSources::make(ToolID tool, const std::filesystem::path&) {
    return std::make_unique<EmptySource>(tool);
}

}  // namespace kelvara
