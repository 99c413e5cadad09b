#include "ClaudeCostState.hpp"

#include <algorithm>

#include "Saturating.hpp"

namespace kelvara {

namespace {

using Totals = ClaudeCostState::Totals;

TokenCounts minus(const TokenCounts& a, const TokenCounts& b) {
    return {Saturating::subtract(a.input, b.input),
            Saturating::subtract(a.cacheWrite5m, b.cacheWrite5m),
            Saturating::subtract(a.cacheWrite1h, b.cacheWrite1h),
            Saturating::subtract(a.cacheRead, b.cacheRead),
            Saturating::subtract(a.output, b.output)};
}

TokenCounts atLeastZero(const TokenCounts& a) {
    auto zero = [](std::int64_t v) { return std::max<std::int64_t>(0, v); };
    return {zero(a.input), zero(a.cacheWrite5m), zero(a.cacheWrite1h), zero(a.cacheRead),
            zero(a.output)};
}

TokenCounts atMost(const TokenCounts& a, const TokenCounts& b) {
    return {std::min(a.input, b.input), std::min(a.cacheWrite5m, b.cacheWrite5m),
            std::min(a.cacheWrite1h, b.cacheWrite1h), std::min(a.cacheRead, b.cacheRead),
            std::min(a.output, b.output)};
}

// The counts of `model` in `totals`, made (zero) if it has none.
TokenCounts& of(Totals& totals, ModelID model) {
    for (ModelTotals& found : totals) {
        if (found.model == model)
            return found.counts;
    }
    totals.push_back(ModelTotals{model, {}});
    return totals.back().counts;
}

TokenCounts countsOf(const Totals& totals, ModelID model) {
    for (const ModelTotals& found : totals) {
        if (found.model == model)
            return found.counts;
    }
    return {};
}

TokenCounts sum(const Totals& totals) {
    TokenCounts all;
    for (const ModelTotals& found : totals)
        all += found.counts;
    return all;
}

}  // namespace

void ClaudeCostState::note(Checkpoint checkpoint, bool settled) {
    Session& session = sessions_[checkpoint.session.number()];
    session.checkpoints.push_back(Noted{std::move(checkpoint), settled, false});
    ++pending_;
}

void ClaudeCostState::noteCopy(SessionID fork, SessionID parent, double time) {
    Session& session = sessions_[fork.number()];
    if (!session.parent || time >= session.lastCopy) {
        session.parent = parent;
        session.lastCopy = time;
    }
}

void ClaudeCostState::weigh(const std::vector<UsageEntry>& entries,
                            std::vector<UsageEntry>& batch) {
    if (pending_ == 0)
        return;
    // The sessions with checkpoints due, each with a slot by its number.
    struct Due {
        std::uint32_t session = 0;
        std::vector<std::size_t> checkpoints;  // indexes into the session's, in order read
        std::vector<double> times;             // theirs, never going back
        std::vector<Totals> buckets;  // entries up to each time, after the one before, per model
        double latest = 0;            // the session's latest entry, and its project
        ProjectID project;
        bool anyEntry = false;
    };
    std::vector<Due> due;
    std::uint32_t highest = 0;
    for (auto& [number, session] : sessions_) {
        Due found;
        found.session = number;
        for (std::size_t i = 0; i < session.checkpoints.size(); ++i) {
            Noted& noted = session.checkpoints[i];
            if (noted.weighed)
                continue;
            if (!noted.settled) {
                noted.settled = true;  // weighed next time
                continue;
            }
            found.checkpoints.push_back(i);
        }
        if (!found.checkpoints.empty()) {
            highest = std::max(highest, number);
            due.push_back(std::move(found));
        }
    }
    if (due.empty())
        return;
    std::vector<std::int32_t> slot(static_cast<std::size_t>(highest) + 1, -1);
    for (std::size_t i = 0; i < due.size(); ++i)
        slot[due[i].session] = static_cast<std::int32_t>(i);
    auto each = [&](auto&& visit) {
        for (const std::vector<UsageEntry>* list :
             {&entries, static_cast<const std::vector<UsageEntry>*>(&batch)}) {
            for (const UsageEntry& entry : *list) {
                const std::uint32_t number = entry.session.number();
                if (number <= highest && slot[number] >= 0)
                    visit(due[static_cast<std::size_t>(slot[number])], entry);
            }
        }
    };
    // The session's latest entry: the time of a checkpoint read without a usage line before
    // it, and the project of what the checkpoints add.
    each([](Due& session, const UsageEntry& entry) {
        if (!session.anyEntry || entry.time >= session.latest) {
            session.latest = entry.time;
            session.project = entry.project();
        }
        session.anyEntry = true;
    });
    for (Due& session : due) {
        const Session& known = sessions_[session.session];
        double time = 0;
        for (std::size_t k = 0; k < session.checkpoints.size(); ++k) {
            const Checkpoint& checkpoint = known.checkpoints[session.checkpoints[k]].checkpoint;
            double at = checkpoint.time    ? *checkpoint.time
                        : session.anyEntry ? session.latest
                                           : checkpoint.fallback;
            time = k == 0 ? at : std::max(time, at);
            session.times.push_back(time);
        }
        session.buckets.assign(session.times.size(), Totals());
    }
    each([](Due& session, const UsageEntry& entry) {
        auto at = std::lower_bound(session.times.begin(), session.times.end(), entry.time);
        if (at != session.times.end()) {
            of(session.buckets[static_cast<std::size_t>(at - session.times.begin())],
               entry.model()) += entry.counts();
        }
    });

    for (Due& due : due) {
        Session& session = sessions_[due.session];
        const SessionID id = session.checkpoints[due.checkpoints.front()].checkpoint.session;
        Totals counted;  // the session's entries up to the checkpoint, and what it added
        for (std::size_t k = 0; k < due.checkpoints.size(); ++k) {
            Noted& noted = session.checkpoints[due.checkpoints[k]];
            noted.weighed = true;
            --pending_;
            for (const ModelTotals& bucket : due.buckets[k])
                of(counted, bucket.model) += bucket.counts;
            const Totals& totals = noted.checkpoint.totals;
            if (!session.base) {
                session.base = baseOf(session);
                // A fork whose parent's totals are not known: its first checkpoint is taken
                // as counted in full, and only what its totals gain after it is weighed.
                if (!session.base) {
                    Totals start;
                    for (const ModelTotals& model : totals)
                        start.push_back(
                            {model.model, minus(model.counts, countsOf(counted, model.model))});
                    session.base = start;
                }
            }
            // Per model what its totals exceed its entries by; all together never more than
            // the session's totals exceed all its entries (a model named otherwise in the
            // usage lines than in the totals is then not counted twice).
            TokenCounts budget =
                atLeastZero(minus(minus(sum(totals), sum(*session.base)), sum(counted)));
            for (const ModelTotals& model : totals) {
                const TokenCounts lacking = atMost(
                    atLeastZero(minus(minus(model.counts, countsOf(*session.base, model.model)),
                                      countsOf(counted, model.model))),
                    budget);
                if (lacking.total() <= 0)
                    continue;
                budget = minus(budget, lacking);
                batch.push_back(UsageEntry{due.times[k], id, lacking, model.model, due.project});
                of(counted, model.model) += lacking;
            }
        }
    }
}

std::optional<Totals> ClaudeCostState::baseOf(const Session& session) const {
    if (!session.parent)
        return Totals();
    auto parent = sessions_.find(session.parent->number());
    if (parent == sessions_.end())
        return std::nullopt;
    // The parent's totals when the fork was made: its last checkpoint not after the last
    // reply the fork copied (that reply is the line just before the checkpoint).
    const Noted* found = nullptr;
    for (const Noted& noted : parent->second.checkpoints) {
        const Checkpoint& checkpoint = noted.checkpoint;
        if (checkpoint.time.value_or(checkpoint.fallback) <= session.lastCopy)
            found = &noted;
    }
    if (found == nullptr)
        return std::nullopt;
    return found->checkpoint.totals;
}

}  // namespace kelvara
