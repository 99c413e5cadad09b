#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Calendar.hpp"
#include "Prices.hpp"
#include "StoredUsage.hpp"
#include "Usage.hpp"

namespace kelvara {

// Where the tokens went: usage summed by model, project, local day or session, with the
// tokens by kind, the sessions and the API-equivalent cost of each part.
enum class BreakdownBy { model, project, day, session };

// "model", "project", "day", "session"; and back (absent for anything else).
std::string_view breakdownName(BreakdownBy by);
std::optional<BreakdownBy> breakdownByName(std::string_view name);

struct BreakdownRow {
    ToolID tool = ToolID::claudeCode;
    // The model's or project's text ("" when not known), the day ("2026-01-31") or the
    // session's text.
    std::string key;
    TokenCounts tokens;
    // Tokens the history of usage keeps beyond the logs (sessions whose logs are gone): it
    // keeps their sum per day, not their kinds, models or projects.
    std::int64_t notSplit = 0;
    std::int64_t sessions = 0;
    CostSum cost;

    std::int64_t total() const;
};

// Sums entries of several tools into rows. Rows come per tool (in the order tools were
// first added), and within a tool by day for days, else the most tokens first (then by key);
// parts without tokens (error placeholders) are left out.
class Breakdown {
public:
    // Entries from `since` (inclusive) to `until` (exclusive), epoch seconds, count.
    Breakdown(BreakdownBy by, Calendar calendar, const PriceTable& prices,
              double since = -std::numeric_limits<double>::infinity(),
              double until = std::numeric_limits<double>::infinity());

    void add(ToolID tool, std::span<const UsageEntry> entries);
    // A day's counts of one session and model kept only by the history store (its session's
    // logs are gone): counted as from `dayStart`, priced below any long-context tier.
    void addStored(ToolID tool, SessionID session, double dayStart, ModelID model,
                   ProjectID project, const TokenCounts& counts);

    // What the history of usage keeps beyond the logs (`stored.days`, by local date): by day,
    // in its day's row; by model or project, in the row of the one not known (its cost is
    // then a lower bound). A breakdown by session leaves it out: the history's figures are
    // per day.
    void addKeptByHistory(ToolID tool, const StoredUsage& stored);

    std::vector<BreakdownRow> rows() const;

private:
    struct Part {
        std::int64_t key = 0;  // the model's, project's or session's number, or the local day
        BreakdownRow row;
    };
    std::size_t part(ToolID tool, std::int64_t key, ModelID model, ProjectID project,
                     SessionID session);

    BreakdownBy by_;
    Calendar calendar_;
    Pricing pricing_;
    double since_;
    double until_;
    std::vector<Part> parts_;
    std::map<std::pair<std::uint8_t, std::int64_t>, std::size_t> index_;  // (tool, key)
    std::vector<std::pair<std::size_t, std::uint32_t>> sessions_;         // (part, session number)
    std::vector<ToolID> tools_;
};

// The largest `few` of one tool's usage by model or by project over [since, until), the rest
// put together as one "other" share (only when it stands for two or more).
std::vector<UsageShare> largestShares(std::span<const UsageEntry> entries, BreakdownBy by,
                                      double since, double until, Pricing& pricing,
                                      std::size_t few = 3);

}  // namespace kelvara
