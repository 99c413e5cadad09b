/*
 * Sums usage into one part per tool and key, then turns the parts into sorted rows. The add
 * functions filter by time, work out the key for the chosen breakdown and reach their row through
 * part(), which creates it on first sight. index_ and sessions_ hold positions in parts_, so parts
 * are appended and never moved or removed. Tokens and cost are summed as they arrive, while
 * sessions are only noted and get counted in rows(). largestShares is a separate path for one tool
 * that uses none of this state.
 */
#include "Breakdown.hpp"

#include <algorithm>
#include <map>

#include "Saturating.hpp"

namespace kelvara {

std::string_view breakdownName(BreakdownBy by) {
    switch (by) {
        case BreakdownBy::model:
            return "model";
        case BreakdownBy::project:
            return "project";
        case BreakdownBy::day:
            return "day";
        case BreakdownBy::session:
            return "session";
    }
    // Reached only by a value outside the enumeration. No real kind has an empty name, so
    // breakdownByName finds nothing for an empty one.
    return "";
}

// Searches through breakdownName, so the names are spelled in one place. A new kind has to join
// this list too, or its name would not be recognised.
std::optional<BreakdownBy> breakdownByName(std::string_view name) {
    for (BreakdownBy by :
         {BreakdownBy::model, BreakdownBy::project, BreakdownBy::day, BreakdownBy::session}) {
        if (breakdownName(by) == name)
            return by;
    }
    return std::nullopt;
}

Breakdown::Breakdown(BreakdownBy by, Calendar calendar, const PriceTable& prices, double since,
                     double until)
    : by_(by), calendar_(calendar), pricing_(prices), since_(since), until_(until) {}

// Returns a position rather than a reference, because a later push_back may move the parts. The
// model, project and session only give a new row its text; for a part that exists already they are
// ignored.
std::size_t Breakdown::part(ToolID tool, std::int64_t key, ModelID model, ProjectID project,
                            SessionID session) {
    // The size before the append is the new part's position, so one lookup both finds and
    // registers it. The push_back below must follow whenever isNew is true.
    auto [found, isNew] = index_.try_emplace({tool.index(), key}, parts_.size());
    if (!isNew)
        return found->second;
    // Keeps the order in which tools first got a part, which rows() ranks them by.
    if (std::find(tools_.begin(), tools_.end(), tool) == tools_.end())
        tools_.push_back(tool);
    Part made;
    made.key = key;
    made.row.tool = tool;
    switch (by_) {
        case BreakdownBy::model:
            made.row.key = model.text();
            break;
        case BreakdownBy::project:
            made.row.key = project.text();
            break;
        case BreakdownBy::day:
            // The key is a day number here; the start of that local day turns it back into a date.
            made.row.key = calendar_.format("yyyy-MM-dd", calendar_.startOfLocalDay(key));
            break;
        case BreakdownBy::session:
            made.row.key = session.text();
            break;
    }
    parts_.push_back(std::move(made));
    return parts_.size() - 1;
}

void Breakdown::add(ToolID tool, std::span<const UsageEntry> entries) {
    for (const UsageEntry& entry : entries) {
        // Half open: with 100 to 200, entries at 100 and 199 count and one at 200 does not, so
        // adjoining ranges share no entry.
        if (!(entry.time >= since_ && entry.time < until_))
            continue;
        const ModelID model = entry.model();
        const ProjectID project = entry.project();
        std::int64_t key = 0;
        switch (by_) {
            case BreakdownBy::model:
                key = model.number();
                break;
            case BreakdownBy::project:
                key = project.number();
                break;
            case BreakdownBy::day:
                key = calendar_.localDay(entry.time);
                break;
            case BreakdownBy::session:
                key = entry.session.number();
                break;
        }
        const std::size_t at = part(tool, key, model, project, entry.session);
        BreakdownRow& row = parts_[at].row;
        row.tokens += entry.counts();
        pricing_.add(entry, row.cost);
        // One pair per entry, repeats included; rows() drops them.
        sessions_.emplace_back(at, entry.session.number());
    }
}

void Breakdown::addStored(ToolID tool, SessionID session, double dayStart, ModelID model,
                          ProjectID project, const TokenCounts& counts) {
    // The day counts as a whole, by its start: a range beginning at noon leaves out all of that
    // day's stored tokens. A NaN start fails both comparisons and is skipped.
    if (!(dayStart >= since_ && dayStart < until_))
        return;
    std::int64_t key = 0;
    switch (by_) {
        case BreakdownBy::model:
            key = model.number();
            break;
        case BreakdownBy::project:
            key = project.number();
            break;
        case BreakdownBy::day:
            key = calendar_.localDay(dayStart);
            break;
        case BreakdownBy::session:
            key = session.number();
            break;
    }
    const std::size_t at = part(tool, key, model, project, session);
    BreakdownRow& row = parts_[at].row;
    row.tokens += counts;
    pricing_.add(model, counts, row.cost);
    sessions_.emplace_back(at, session.number());
}

std::int64_t BreakdownRow::total() const {
    return Saturating::add(tokens.total(), notSplit);
}

void Breakdown::addKeptByHistory(ToolID tool, const StoredUsage& stored) {
    if (by_ == BreakdownBy::session)
        return;
    for (const auto& [date, tokens] : stored.days) {
        const auto day = dayOfDate(date);
        // A zero day would add no tokens but still mark the row's cost as incomplete.
        if (!day || tokens == 0)
            continue;
        const double start = calendar_.startOfLocalDay(*day);
        if (!(start >= since_ && start < until_))
            continue;
        // Key 0 gathers the tokens of all days in one part per tool, and the empty ids passed
        // below give a new part its text.
        const std::int64_t key = by_ == BreakdownBy::day ? *day : 0;
        const std::size_t at = part(tool, key, {}, {}, {});
        BreakdownRow& row = parts_[at].row;
        row.notSplit = Saturating::add(row.notSplit, tokens);
        row.cost.addUnpriced(ModelID());  // no model: no price
    }
}

std::vector<BreakdownRow> Breakdown::rows() const {
    // Sorting a copy keeps this method const and lets more be added later. Equal pairs become
    // neighbours for unique to drop: (0, 7), (0, 7), (1, 7) gives part 0 and part 1 one session
    // each, so a session seen in two parts counts in both.
    std::vector<std::pair<std::size_t, std::uint32_t>> sessions = sessions_;
    std::sort(sessions.begin(), sessions.end());
    sessions.erase(std::unique(sessions.begin(), sessions.end()), sessions.end());
    std::vector<std::int64_t> counts(parts_.size(), 0);
    for (const auto& [at, session] : sessions)
        ++counts[at];

    // Positions are sorted, not the parts themselves, because counts and index_ refer to parts by
    // position.
    std::vector<std::size_t> order(parts_.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    auto toolRank = [this](ToolID tool) {
        return std::find(tools_.begin(), tools_.end(), tool) - tools_.begin();
    };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const Part& x = parts_[a];
        const Part& y = parts_[b];
        if (x.row.tool != y.row.tool)
            return toolRank(x.row.tool) < toolRank(y.row.tool);
        if (by_ == BreakdownBy::day)
            return x.key < y.key;
        if (x.row.total() != y.row.total())
            return x.row.total() > y.row.total();
        return x.row.key < y.row.key;
    });
    std::vector<BreakdownRow> rows;
    rows.reserve(order.size());
    for (std::size_t i : order) {
        // Records without tokens (a tool's error placeholders) are no usage.
        if (parts_[i].row.tokens == TokenCounts{} && parts_[i].row.notSplit == 0)
            continue;
        // Parts are skipped only here, after counting, so i is still the position that counts is
        // indexed by.
        rows.push_back(parts_[i].row);
        rows.back().sessions = counts[i];
    }
    return rows;
}

std::vector<UsageShare> largestShares(std::span<const UsageEntry> entries, BreakdownBy by,
                                      double since, double until, Pricing& pricing,
                                      std::size_t few) {
    std::map<std::uint32_t, UsageShare> byKey;
    for (const UsageEntry& entry : entries) {
        if (!(entry.time >= since && entry.time < until))
            continue;
        // Any breakdown other than by model is taken as by project.
        const std::uint32_t key =
            by == BreakdownBy::model ? entry.model().number() : entry.project().number();
        auto [found, isNew] = byKey.try_emplace(key);
        UsageShare& share = found->second;
        if (isNew)
            share.name = by == BreakdownBy::model ? std::string(entry.model().text())
                                                  : std::string(entry.project().text());
        share.tokens = Saturating::add(share.tokens, entry.total());
        pricing.add(entry, share.cost);
    }
    std::vector<UsageShare> shares;
    for (auto& [key, share] : byKey) {
        if (share.tokens != 0)
            shares.push_back(std::move(share));
    }
    std::sort(shares.begin(), shares.end(), [](const UsageShare& a, const UsageShare& b) {
        return a.tokens != b.tokens ? a.tokens > b.tokens : a.name < b.name;
    });
    // "Other" only when it stands for two or more: one would as well be shown by name.
    if (shares.size() > few + 1) {
        // With few at 3, five shares become three and an "other" of two, while four shares are all
        // shown by name.
        UsageShare other;
        other.isOther = true;
        for (std::size_t i = few; i < shares.size(); ++i) {
            other.tokens = Saturating::add(other.tokens, shares[i].tokens);
            other.cost.add(shares[i].cost);
        }
        shares.resize(few);
        shares.push_back(std::move(other));
    }
    return shares;
}

}  // namespace kelvara
