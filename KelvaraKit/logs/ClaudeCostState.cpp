#include "ClaudeCostState.hpp"

#include <algorithm>

#include "Saturating.hpp"

namespace kelvara {

namespace {

// The three parts a total is compared by: input and cache writes, output, cache reads.
struct Parts {
    std::int64_t rest = 0;
    std::int64_t output = 0;
    std::int64_t cacheRead = 0;

    static Parts of(const ResponseFigures& figures) {
        return {Saturating::subtract(Saturating::subtract(figures.total, figures.output),
                                     figures.cacheRead),
                figures.output, figures.cacheRead};
    }
    static Parts of(const UsageEntry& entry) {
        return of(ResponseFigures{entry.total(), entry.output(), entry.cacheRead()});
    }
    Parts& operator+=(const Parts& other) {
        rest = Saturating::add(rest, other.rest);
        output = Saturating::add(output, other.output);
        cacheRead = Saturating::add(cacheRead, other.cacheRead);
        return *this;
    }
    Parts minus(const Parts& other) const {
        return {Saturating::subtract(rest, other.rest), Saturating::subtract(output, other.output),
                Saturating::subtract(cacheRead, other.cacheRead)};
    }
};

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
        std::vector<Parts> buckets;            // entries up to each time, after the one before
        double latest = 0;                     // the session's latest entry
        bool anyEntry = false;
    };
    std::vector<Due> due;
    std::uint32_t highest = 0;
    bool untimed = false;
    for (auto& [number, session] : sessions_) {
        Due found{number, {}, {}, {}, 0, false};
        for (std::size_t i = 0; i < session.checkpoints.size(); ++i) {
            Noted& noted = session.checkpoints[i];
            if (noted.weighed)
                continue;
            if (!noted.settled) {
                noted.settled = true;  // weighed next time
                continue;
            }
            found.checkpoints.push_back(i);
            untimed = untimed || !noted.checkpoint.time;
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
    // A checkpoint read without a usage line before it takes its session's latest entry.
    if (untimed) {
        each([](Due& session, const UsageEntry& entry) {
            session.latest = session.anyEntry ? std::max(session.latest, entry.time) : entry.time;
            session.anyEntry = true;
        });
    }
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
        session.buckets.assign(session.times.size(), Parts());
    }
    each([](Due& session, const UsageEntry& entry) {
        auto at = std::lower_bound(session.times.begin(), session.times.end(), entry.time);
        if (at != session.times.end())
            session.buckets[static_cast<std::size_t>(at - session.times.begin())] +=
                Parts::of(entry);
    });

    for (Due& due : due) {
        Session& session = sessions_[due.session];
        const SessionID id = session.checkpoints[due.checkpoints.front()].checkpoint.session;
        Parts counted;  // the session's entries up to the checkpoint, and what it added
        for (std::size_t k = 0; k < due.checkpoints.size(); ++k) {
            Noted& noted = session.checkpoints[due.checkpoints[k]];
            noted.weighed = true;
            --pending_;
            counted += due.buckets[k];
            const Parts totals = Parts::of(noted.checkpoint.totals);
            if (!session.base) {
                session.base = baseOf(session, id);
                // A fork whose parent's totals are not known: its first checkpoint is taken
                // as counted in full, and only what its totals gain after it is weighed.
                if (!session.base) {
                    const Parts start = totals.minus(counted);
                    session.base = ResponseFigures{
                        Saturating::add(Saturating::add(start.rest, start.output), start.cacheRead),
                        start.output, start.cacheRead};
                }
            }
            const Parts lacking = totals.minus(Parts::of(*session.base)).minus(counted);
            const Parts added{std::max<std::int64_t>(0, lacking.rest),
                              std::max<std::int64_t>(0, lacking.output),
                              std::max<std::int64_t>(0, lacking.cacheRead)};
            const std::int64_t total =
                Saturating::add(Saturating::add(added.rest, added.output), added.cacheRead);
            if (total <= 0)
                continue;
            batch.push_back(UsageEntry{due.times[k], id, total, added.output, added.cacheRead});
            counted += added;
        }
    }
}

std::optional<ResponseFigures> ClaudeCostState::baseOf(Session& session, SessionID) {
    if (!session.parent)
        return ResponseFigures();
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
