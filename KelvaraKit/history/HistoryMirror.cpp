/*
 * Brings the stored days in line with the logs by writing only the rows that differ. load() fills
 * written_ from the file; recordDays() compares each session in the logs with it and collects the
 * differences; write() applies them in one transaction and then makes written_ match. Rows refer
 * to their zone by an index into zones_. Tools enter upToDate_ only after a write went through or
 * no difference was found.
 */
#include "HistoryStore.hpp"

#include <algorithm>
#include <cmath>

#include "HistorySchema.hpp"
#include "SqliteDatabase.hpp"

namespace kelvara {

// The in-memory mirror of the file's rows and the writer that turns a record into the
// rows that differ from it.

std::uint32_t HistoryStore::zoneIndex(const std::string& zone) {
    // Names are only appended here, so an index given out earlier keeps its meaning. With two
    // zones known, a new one gets index 2.
    auto found = std::find(zones_.begin(), zones_.end(), zone);
    if (found != zones_.end())
        return static_cast<std::uint32_t>(found - zones_.begin());
    zones_.push_back(zone);
    return static_cast<std::uint32_t>(zones_.size() - 1);
}

void HistoryStore::load() {
    // Filled apart from written_, so a query that throws midway leaves the previous contents in
    // place.
    Contents contents;
    // Sorting by day gives each session's rows a fixed order, which matters because recordDays()
    // compares whole row lists, order included.
    auto rows = db_->prepare(
        "SELECT tool, session, day, zone, day_start, tokens FROM session_days"
        " ORDER BY tool, session, day");
    while (rows.step()) {
        // Rows of a tool this build does not know stay in the file but out of written_, so write()
        // never deletes them.
        auto tool = ToolID::fromRawValue(rows.text(0));
        if (!tool)
            continue;
        contents.sessions[*tool][SessionID(rows.text(1))].push_back(
            Row{rows.text(2), zoneIndex(rows.text(3)), rows.integer(4), rows.integer(5)});
    }
    auto firsts = db_->prepare("SELECT tool, day, zone, day_start FROM first_days");
    while (firsts.step()) {
        if (auto tool = ToolID::fromRawValue(firsts.text(0))) {
            contents.firstDays[*tool] =
                FirstDay{firsts.text(1), zoneIndex(firsts.text(2)), firsts.integer(3)};
        }
    }
    written_ = std::move(contents);
    gone_.clear();
    storedCache_.clear();
}

// Rows are moved out of `changes` only after the transaction, so when that throws, both `changes`
// and written_ are intact and recordDays() can call again with the same list.
void HistoryStore::write(std::vector<Change>& changes,
                         const std::map<ToolID, FirstDay>& firstDays) {
    auto upsert = db_->prepare(
        "INSERT INTO session_days(tool, session, day, zone, day_start, tokens)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (tool, session, day)"
        " DO UPDATE SET zone = excluded.zone, day_start = excluded.day_start,"
        " tokens = excluded.tokens");
    auto erase =
        db_->prepare("DELETE FROM session_days WHERE tool = ?1 AND session = ?2 AND day = ?3");
    auto first = db_->prepare(
        "INSERT OR REPLACE INTO first_days(tool, day, zone, day_start) VALUES (?1, ?2, ?3, ?4)");
    auto before = [this](ToolID tool, SessionID session) -> const Rows* {
        auto sessions = written_.sessions.find(tool);
        if (sessions == written_.sessions.end())
            return nullptr;
        auto found = sessions->second.find(session);
        return found == sessions->second.end() ? nullptr : &found->second;
    };
    db_->inTransaction([&] {
        for (const auto& [tool, session, rows] : changes) {
            const Rows* old = before(tool, session);
            for (const Row& row : rows) {
                // Only new or altered rows are sent. With 100 and 50 tokens stored for two days
                // and 100 and 70 now counted, one row is written.
                if (old != nullptr && std::find(old->begin(), old->end(), row) != old->end())
                    continue;
                upsert.bind(1, tool.rawValue()).bind(2, session.text()).bind(3, row.day);
                upsert.bind(4, zones_[row.zone]).bind(5, row.dayStart).bind(6, row.tokens);
                upsert.run();
            }
            if (old == nullptr)
                continue;
            for (const Row& row : *old) {
                // Matching by day alone is enough, since a day with new figures was already
                // overwritten by the upsert. An empty `rows` matches nothing, so every stored day
                // of the session is deleted.
                if (std::none_of(rows.begin(), rows.end(),
                                 [&](const Row& kept) { return kept.day == row.day; })) {
                    erase.bind(1, tool.rawValue()).bind(2, session.text()).bind(3, row.day);
                    erase.run();
                }
            }
        }
        for (const auto& [tool, day] : firstDays) {
            first.bind(1, tool.rawValue()).bind(2, day.day).bind(3, zones_[day.zone]);
            first.bind(4, day.dayStart).run();
        }
    });
    for (auto& [tool, session, rows] : changes) {
        auto& sessions = written_.sessions[tool];
        // An empty entry left here would make recordDays() see the session as stored and queue its
        // removal again on each record.
        if (rows.empty())
            sessions.erase(session);
        else
            sessions[session] = std::move(rows);
    }
    for (const auto& [tool, day] : firstDays)
        written_.firstDays[tool] = day;
}

void HistoryStore::recordDays(const std::vector<ToolDays>& tools, const std::string& zone,
                              double now) {
    lastRecord_ = now;
    for (const auto& [tool, days, inLogs, changed] : tools) {
        if (changed && changed->empty())
            continue;  // nothing changed: what is stored beyond the logs stays as it was
        storedCache_.erase(tool);
        auto& present = present_[tool];
        // With `changed` set, only those sessions are judged again. If it names A and B and only A
        // is still in the logs, B leaves `present` and all others stay.
        if (changed) {
            for (SessionID session : *changed)
                present.erase(session);
        } else {
            present.clear();
        }
        for (const auto& day : days)
            present.insert(day.session);
        for (SessionID session : inLogs)
            present.insert(session);
    }
    // Until this record is written, the next one must hold every session again.
    upToDate_.clear();
    auto written = [&] {
        for (const auto& recorded : tools)
            upToDate_.insert(recorded.tool);
    };
    open();
    if (!db_)
        return;

    // A session whose logs are present is counted from them: its stored days are replaced
    // where they differ. The days come grouped by session.
    const std::uint32_t zoneID = zoneIndex(zone);
    std::vector<Change> changes;
    std::map<ToolID, FirstDay> firstDays;
    for (const auto& [tool, days, inLogs, changed] : tools) {
        const auto known = written_.sessions.find(tool);
        auto stored = [&](SessionID session) -> const Rows* {
            if (known == written_.sessions.end())
                return nullptr;
            auto found = known->second.find(session);
            return found == known->second.end() ? nullptr : &found->second;
        };
        std::unordered_set<SessionID> withDays;
        std::optional<FirstDay> earliest;
        // The inner loop advances `i`: for sessions A, A, B this body runs twice, from 0 and from
        // 2. Each group is taken as the session's full set of days, hence the need for grouped
        // input.
        for (std::size_t i = 0; i < days.size();) {
            const SessionID session = days[i].session;
            Rows rows;
            for (; i < days.size() && days[i].session == session; ++i) {
                // Rounded to a whole number, as the column stores it; otherwise a fraction could
                // make an unchanged day look different.
                const auto start = static_cast<std::int64_t>(std::llround(days[i].dayStart));
                rows.push_back(Row{days[i].day, zoneID, start, days[i].tokens});
                if (!earliest || start < earliest->dayStart)
                    earliest = FirstDay{days[i].day, zoneID, start};
            }
            withDays.insert(session);
            const Rows* old = stored(session);
            if (old == nullptr || *old != rows)
                changes.push_back(Change{tool, session, std::move(rows)});
        }
        // Its lines all repeat what another session counted: it holds no days of its own.
        for (SessionID session : inLogs) {
            // Empty rows tell write() to delete the session's days. A session missing from both
            // `days` and `inLogs` is never queued, so its stored days outlive its logs.
            if (!withDays.contains(session) && stored(session) != nullptr)
                changes.push_back(Change{tool, session, {}});
        }
        auto first = written_.firstDays.find(tool);
        // The first day only moves back in time: with 5 May stored, 7 May is ignored and 3 May
        // replaces it.
        if (earliest &&
            (first == written_.firstDays.end() || earliest->dayStart < first->second.dayStart)) {
            firstDays[tool] = *earliest;
        }
    }
    if (changes.empty() && firstDays.empty()) {
        written();
        return;
    }
    // The second attempt is for the file startOver() opens; if that leaves db_ empty, the loop
    // ends. After two failures upToDate_ stays empty.
    for (int attempt = 0; attempt < 2 && db_; ++attempt) {
        try {
            write(changes, firstDays);
            written();
            return;
        } catch (const SqliteError& error) {
            if (error.isBusy())
                return;  // another Kelvara holds the file: the next write catches up
            startOver(error.what());
        } catch (const std::exception& error) {
            startOver(error.what());
        }
    }
}

}  // namespace kelvara
