#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <span>
#include <unordered_map>

#include "HistoryDaySums.hpp"
#include "HistorySchema.hpp"
#include "HistoryStore.hpp"
#include "Saturating.hpp"
#include "SqliteDatabase.hpp"

// A record compared with the file's rows and written where they differ: the rule in
// HistoryStore.hpp, one tool at a time.

namespace kelvara {

namespace {

// A clock this far behind the last write is taken for a wrong earlier one: the present
// one is believed, and today's rows are judged again.
constexpr double longestHold = 7 * 86400;

void add(std::int64_t& sum, std::int64_t value) {
    sum = Saturating::add(sum, value);
}

// One day of one session: its row in the file (if any), what the logs hold there now, and
// what the record makes of it.
struct Element {
    std::int32_t day = 0;
    std::uint32_t zone = 0;  // index into Zones; 0 is the present zone
    std::int64_t dayStart = 0;
    std::int64_t tokens = 0;  // the row's
    std::int64_t seen = 0;    // the row's
    std::int64_t logs = 0;    // what the logs hold now
    bool stored = false;
    bool held = false;            // not judged: dated after the clock (or today, the clock behind)
    std::int64_t fileTokens = 0;  // as the file holds them, for its day's sums
    std::int64_t fileSeen = 0;
    std::int64_t own = 0;       // of its gain, the session's own move from a day of another zone
    std::int64_t givesOwn = 0;  // of its loss, what moves to the session's own gains

    std::int64_t gain() const { return held ? 0 : std::max<std::int64_t>(0, logs - seen); }
    std::int64_t loss() const { return held ? 0 : std::max<std::int64_t>(0, seen - logs); }
};

struct Pending {
    SessionID session;
    bool present = false;
    bool known = false;     // it had rows: its gains may be replies that moved to it
    std::size_t first = 0;  // its elements in the pending list
    std::size_t count = 0;
};

// What moved on one day: the gains, and the losses of sessions still in the logs and of
// sessions gone from them.
struct DayBook {
    std::int64_t gain = 0;     // of sessions the file held
    std::int64_t gainNew = 0;  // of sessions new to it
    std::int64_t lossPresent = 0;
    std::int64_t lossGone = 0;
};

struct DaySum {
    std::uint64_t fingerprint = 0;
    std::int64_t extra = 0;
    bool changed = false;
};

class Zones {
public:
    explicit Zones(std::string present) { names_.push_back(std::move(present)); }
    std::uint32_t index(std::string_view zone) {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (names_[i] == zone)
                return static_cast<std::uint32_t>(i);
        }
        names_.emplace_back(zone);
        return static_cast<std::uint32_t>(names_.size() - 1);
    }
    const std::string& name(std::uint32_t index) const { return names_[index]; }

private:
    std::vector<std::string> names_;
};

struct Row {
    std::int32_t day = 0;
    std::uint32_t zone = 0;
    std::int64_t dayStart = 0;
    std::int64_t tokens = 0;
    std::int64_t seen = 0;
};

// The logs' days of `session` in `days` (sorted by session number).
std::span<const SessionDay> daysOf(std::span<const SessionDay> days, SessionID session) {
    auto from = std::lower_bound(
        days.begin(), days.end(), session.number(),
        [](const SessionDay& day, std::uint32_t number) { return day.session.number() < number; });
    auto to = from;
    while (to != days.end() && to->session == session)
        ++to;
    return {from, to};
}

}  // namespace

void HistoryStore::merge(const ToolDays& given, const Calendar& calendar, double now) {
    const ToolID tool = given.tool;
    const bool whole = !given.changed;
    const bool changes = !whole && given.daysAreChanges;
    const auto today = static_cast<std::int32_t>(calendar.localDay(now));
    const bool behind = now < writtenAt_ && writtenAt_ - now < longestHold;
    const std::int32_t heldFrom = behind ? today : today + 1;
    Zones zones(calendar.zoneName());
    // What the file's rows add up to, day by day: the figures start from there, and each
    // session judged below takes out what its rows made and puts in what they make now.
    const int version = HistorySchema::versionOf(*db_);
    const std::string seenColumn = version >= 2 ? "seen" : "tokens";
    std::map<std::int32_t, DaySum> sums;
    Extra next;
    {
        // A file too old to hold the sums (one that may only be read) has them worked out.
        const HistoryDaySums::Sums held =
            version >= 3 ? HistoryDaySums::read(*db_, tool.rawValue())
                         : HistoryDaySums::sum(*db_, tool.rawValue(), seenColumn);
        for (const auto& [date, sum] : held.days) {
            if (auto day = dayOfDate(date)) {
                sums[*day] = DaySum{sum.fingerprint, sum.extra};
                add(next.tokens, sum.extra);
                if (sum.extra != 0)
                    next.days[*day] = sum.extra;
                if (*day >= heldFrom)
                    next.holdsBack = true;
            }
        }
        next.sessions = held.sessions;
    }
    SessionSet present;
    for (SessionID session : given.sessions)
        present.insert(session);

    std::vector<Element> elements;  // of the pending sessions
    std::vector<Pending> pending;
    std::unordered_map<std::int32_t, DayBook> book;
    std::vector<Element> scratch;

    // The extras a session's rows make: `tokens - seen` per day, and one session more
    // where the history holds tokens the logs no longer show (one less where the logs
    // count a session the history does not). With -1, as the file holds them before.
    auto count = [&next](std::span<const Element> of, int sign = 1) {
        std::int64_t tokens = 0;
        std::int64_t seen = 0;
        for (const Element& e : of) {
            if (sign < 0 && !e.stored)
                continue;
            add(next.days[e.day], sign * (e.tokens - e.seen));
            add(next.tokens, sign * (e.tokens - e.seen));
            add(tokens, e.tokens);
            add(seen, e.seen);
        }
        next.sessions += sign * ((tokens > 0 ? 1 : 0) - (seen > 0 ? 1 : 0));
    };

    // Lays the session's rows beside its days in the logs; a session with nothing to
    // change only adds its extras, the others wait for the day book.
    auto judge = [&](std::string_view text, std::optional<SessionID> session,
                     std::span<const Row> rows, std::span<const SessionDay> logs) {
        scratch.clear();
        std::size_t r = 0;
        std::size_t l = 0;
        while (r < rows.size() || l < logs.size()) {
            Element e;
            const bool row = r < rows.size() && (l == logs.size() || rows[r].day <= logs[l].day);
            const bool log = l < logs.size() && (r == rows.size() || logs[l].day <= rows[r].day);
            if (row) {
                const Row& stored = rows[r++];
                e.day = stored.day;
                e.zone = stored.zone;
                e.dayStart = stored.dayStart;
                e.tokens = e.fileTokens = stored.tokens;
                e.seen = e.fileSeen = stored.seen;
                e.logs = changes ? stored.seen : 0;
                e.stored = true;
            }
            if (log) {
                const SessionDay& day = logs[l++];
                e.day = day.day;
                e.logs = changes ? std::max<std::int64_t>(0, Saturating::add(e.seen, day.tokens))
                                 : day.tokens;
            }
            e.held = e.day >= heldFrom;
            scratch.push_back(e);
        }
        count(scratch, -1);
        const bool changed = std::any_of(scratch.begin(), scratch.end(), [](const Element& e) {
            return e.gain() != 0 || e.loss() != 0;
        });
        if (!changed) {
            count(scratch);
            return;
        }
        const bool isPresent = session && present.contains(*session);
        // Counted in another zone before: its losses there are first its own gains here.
        std::int64_t otherLoss = 0;
        std::int64_t gains = 0;
        for (const Element& e : scratch) {
            add(gains, e.gain());
            if (isPresent && e.stored && e.zone != 0 && e.logs == 0)
                add(otherLoss, e.loss());
        }
        std::int64_t moves = std::min(otherLoss, gains);
        std::int64_t gives = moves;
        for (Element& e : scratch) {
            e.own = std::min(e.gain(), moves);
            moves -= e.own;
            if (isPresent && e.stored && e.zone != 0 && e.logs == 0) {
                e.givesOwn = std::min(e.loss(), gives);
                gives -= e.givesOwn;
            }
            DayBook& day = book[e.day];
            add(rows.empty() ? day.gainNew : day.gain, e.gain() - e.own);
            add(isPresent ? day.lossPresent : day.lossGone, e.loss() - e.givesOwn);
        }
        pending.push_back(Pending{session ? *session : SessionID(text), isPresent, !rows.empty(),
                                  elements.size(), scratch.size()});
        elements.insert(elements.end(), scratch.begin(), scratch.end());
    };

    const std::string columns = "day, zone, day_start, tokens, " + seenColumn;
    std::vector<Row> rows;
    auto rowOf = [&](SqliteStatement& statement, int from) -> std::optional<Row> {
        auto day = dayOfDate(statement.text(from));
        if (!day)
            return std::nullopt;  // not a date this build wrote: left alone
        return Row{*day, zones.index(statement.text(from + 1)), statement.integer(from + 2),
                   statement.integer(from + 3), statement.integer(from + 4)};
    };
    auto judgeSession = [&](std::string_view text, std::optional<SessionID> session,
                            SqliteStatement& select) {
        rows.clear();
        // A file without a day of the tool (a new one) holds none of its sessions.
        if (!sums.empty()) {
            select.bind(1, tool.rawValue()).bind(2, text);
            while (select.step()) {
                if (auto row = rowOf(select, 0))
                    rows.push_back(*row);
            }
            select.reset();
        }
        judge(text, session, rows,
              session ? daysOf(given.days, *session) : std::span<const SessionDay>());
    };
    auto select = db_->prepare("SELECT " + columns +
                               " FROM session_days WHERE tool = ?1 AND session = ?2 ORDER BY day");
    if (whole) {
        // The days whose fingerprint in the logs is not the file's are those where some
        // session's figure changed: only their sessions are looked at.
        std::map<std::int32_t, std::uint64_t> marks;
        for (const SessionDay& day : given.days) {
            if (day.tokens > 0)
                marks[day.day] += HistoryDaySums::mark(day.session.text(), day.tokens);
        }
        std::set<std::int32_t> dirty;
        for (const auto& [day, mark] : marks) {
            auto sum = sums.find(day);
            if (day < heldFrom && (sum == sums.end() || sum->second.fingerprint != mark))
                dirty.insert(day);
        }
        for (const auto& [day, sum] : sums) {
            if (day < heldFrom && sum.fingerprint != 0 && !marks.contains(day))
                dirty.insert(day);
        }
        SessionSet chosen;
        std::vector<SessionID> fromLogs;
        for (const SessionDay& day : given.days) {
            if (dirty.contains(day.day) && chosen.insert(day.session))
                fromLogs.push_back(day.session);
        }
        // The file's sessions of those days: one pass over the tool's rows (an index by
        // day would double the file), only when some day changed.
        std::set<std::string> gone;  // of the file, not in the logs
        std::set<std::string> dates;
        for (std::int32_t day : dirty) {
            if (sums.contains(day))
                dates.insert(dateOfDay(day));
        }
        if (!dates.empty()) {
            auto onDays = db_->prepare("SELECT session, day FROM session_days WHERE tool = ?1");
            onDays.bind(1, tool.rawValue());
            std::string last;
            while (onDays.step()) {
                if (!dates.contains(onDays.text(1)))
                    continue;
                std::string text = onDays.text(0);
                if (text == last)
                    continue;
                last = text;
                auto session = SessionID::find(text);
                if (!session)
                    gone.insert(std::move(text));
                else if (chosen.insert(*session))
                    fromLogs.push_back(*session);
            }
        }
        for (SessionID session : fromLogs)
            judgeSession(session.text(), session, select);
        for (const std::string& text : gone)
            judgeSession(text, std::nullopt, select);
    } else {
        for (SessionID session : *given.changed)
            judgeSession(session.text(), session, select);
    }

    // Per day, the gains that the losses explain: a reply that moved from a gone
    // session's file is not counted again; one that moved from a session still there
    // moves with it.
    // A reply that moved from a gone session can only have gone to one the file held
    // (its copy was there before); one that moved from a session still in the logs may
    // have gone to a new one (a fork made since, read first).
    for (auto& [day, moved] : book) {
        const std::int64_t fromGone = std::min(moved.gain, moved.lossGone);
        const std::int64_t fromPresent =
            std::min(Saturating::add(moved.gain - fromGone, moved.gainNew), moved.lossPresent);
        moved = DayBook{fromGone, 0, fromPresent, 0};  // now: what is left to cancel, to give
    }
    std::optional<std::int32_t> earliest;
    for (const Pending& session : pending) {
        auto of = std::span(elements).subspan(session.first, session.count);
        for (Element& e : of) {
            const std::int64_t gain = e.gain();
            const std::int64_t loss = e.loss();
            DayBook& day = book[e.day];
            std::int64_t tokens = e.tokens;
            if (gain > 0 && session.known) {
                const std::int64_t cancelled = std::min(gain - e.own, day.gain);
                day.gain -= cancelled;
                tokens = Saturating::add(tokens, gain - cancelled);
            } else if (gain > 0) {
                tokens = Saturating::add(tokens, gain);
            }
            if (loss > 0 && session.present) {
                const std::int64_t gives =
                    e.givesOwn + std::min(loss - e.givesOwn, day.lossPresent);
                day.lossPresent -= gives - e.givesOwn;
                tokens = std::max<std::int64_t>(0, tokens - gives);
            }
            if (!e.held) {
                if (e.logs > 0 && (!earliest || e.day < *earliest))
                    earliest = e.day;
                if (e.logs > 0 || !e.stored) {
                    e.zone = 0;
                    e.dayStart =
                        static_cast<std::int64_t>(std::llround(calendar.startOfLocalDay(e.day)));
                }
                e.seen = e.logs;
            }
            e.tokens = tokens;
            if (!e.held) {
                DaySum& sum = sums[e.day];
                if (e.stored && e.fileSeen > 0)
                    sum.fingerprint -= HistoryDaySums::mark(session.session.text(), e.fileSeen);
                if (e.seen > 0)
                    sum.fingerprint += HistoryDaySums::mark(session.session.text(), e.seen);
                sum.extra =
                    Saturating::add(sum.extra, (e.tokens - e.seen) - (e.fileTokens - e.fileSeen));
                sum.changed = true;
            }
        }
        count(of);
    }
    for (auto it = next.days.begin(); it != next.days.end();)
        it = it->second == 0 ? next.days.erase(it) : std::next(it);

    std::optional<FirstDay> first;
    if (earliest) {
        const auto start =
            static_cast<std::int64_t>(std::llround(calendar.startOfLocalDay(*earliest)));
        auto known = firstDays_.find(tool);
        if (known == firstDays_.end() || start < known->second.dayStart)
            first = FirstDay{dateOfDay(*earliest), zones.name(0), start};
    }

    // The figures hold from here on, written or not.
    next.counted = false;
    extras_[tool] = next;
    if (first)
        firstDays_[tool] = *first;
    if (access_ != Access::readWrite)
        return;
    auto upsert = db_->prepare(
        "INSERT INTO session_days(tool, session, day, zone, day_start, tokens, seen)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (tool, session, day)"
        " DO UPDATE SET zone = excluded.zone, day_start = excluded.day_start,"
        " tokens = excluded.tokens, seen = excluded.seen");
    auto erase =
        db_->prepare("DELETE FROM session_days WHERE tool = ?1 AND session = ?2 AND day = ?3");
    for (const Pending& session : pending) {
        for (const Element& e : std::span(elements).subspan(session.first, session.count)) {
            if (e.held)
                continue;
            const std::string date = dateOfDay(e.day);
            if (e.tokens == 0 && e.seen == 0) {
                if (e.stored)
                    erase.bind(1, tool.rawValue())
                        .bind(2, session.session.text())
                        .bind(3, date)
                        .run();
                continue;
            }
            upsert.bind(1, tool.rawValue()).bind(2, session.session.text()).bind(3, date);
            upsert.bind(4, zones.name(e.zone)).bind(5, e.dayStart).bind(6, e.tokens);
            upsert.bind(7, e.seen).run();
        }
    }
    auto putSum = db_->prepare(
        "INSERT OR REPLACE INTO day_sums(tool, day, fingerprint, extra) VALUES (?1, ?2, ?3, ?4)");
    auto dropSum = db_->prepare("DELETE FROM day_sums WHERE tool = ?1 AND day = ?2");
    for (const auto& [day, sum] : sums) {
        if (!sum.changed)
            continue;
        if (sum.fingerprint == 0 && sum.extra == 0) {
            dropSum.bind(1, tool.rawValue()).bind(2, dateOfDay(day)).run();
            continue;
        }
        putSum.bind(1, tool.rawValue()).bind(2, dateOfDay(day));
        putSum.bind(3, static_cast<std::int64_t>(sum.fingerprint)).bind(4, sum.extra).run();
    }
    db_->prepare("INSERT OR REPLACE INTO meta(key, value) VALUES (?1, ?2)")
        .bind(1, "extra_sessions/" + std::string(tool.rawValue()))
        .bind(2, std::to_string(next.sessions))
        .run();
    if (first) {
        db_->prepare(
               "INSERT OR REPLACE INTO first_days(tool, day, zone, day_start) VALUES (?1, ?2, ?3, "
               "?4)")
            .bind(1, tool.rawValue())
            .bind(2, first->day)
            .bind(3, first->zone)
            .bind(4, first->dayStart)
            .run();
    }
    extras_[tool].counted = true;
}

std::uint64_t HistoryDaySums::mark(std::string_view session, std::int64_t seen) {
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a, then a finalizer (splitmix64)
    for (unsigned char c : session) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    std::uint64_t z = hash ^ (static_cast<std::uint64_t>(seen) * 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

HistoryDaySums::Sums HistoryDaySums::read(SqliteDatabase& db, std::string_view tool) {
    Sums sums;
    auto days = db.prepare("SELECT day, fingerprint, extra FROM day_sums WHERE tool = ?1");
    days.bind(1, tool);
    while (days.step())
        sums.days[days.text(0)] = Sum{static_cast<std::uint64_t>(days.integer(1)), days.integer(2)};
    sums.sessions = std::atoll(
        db.value("SELECT value FROM meta WHERE key = 'extra_sessions/" + std::string(tool) + "'")
            .c_str());
    return sums;
}

HistoryDaySums::Sums HistoryDaySums::sum(SqliteDatabase& db, std::string_view tool,
                                         const std::string& seenColumn) {
    Sums sums;
    auto rows = db.prepare("SELECT session, day, tokens, " + seenColumn +
                           " FROM session_days WHERE tool = ?1 ORDER BY session");
    rows.bind(1, tool);
    std::string session;
    std::int64_t tokens = 0, seen = 0;
    auto closeSession = [&] {
        sums.sessions += (tokens > 0 ? 1 : 0) - (seen > 0 ? 1 : 0);
        tokens = seen = 0;
    };
    bool any = false;
    while (rows.step()) {
        if (any && rows.text(0) != session)
            closeSession();
        any = true;
        session = rows.text(0);
        Sum& sum = sums.days[rows.text(1)];
        if (rows.integer(3) > 0)
            sum.fingerprint += mark(session, rows.integer(3));
        sum.extra = Saturating::add(sum.extra, rows.integer(2) - rows.integer(3));
        tokens = Saturating::add(tokens, rows.integer(2));
        seen = Saturating::add(seen, rows.integer(3));
    }
    if (any)
        closeSession();
    return sums;
}

void HistoryDaySums::fill(SqliteDatabase& db) {
    std::vector<std::string> tools;
    auto names = db.prepare("SELECT DISTINCT tool FROM session_days");
    while (names.step())
        tools.push_back(names.text(0));
    auto put =
        db.prepare("INSERT INTO day_sums(tool, day, fingerprint, extra) VALUES (?1, ?2, ?3, ?4)");
    auto meta = db.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES (?1, ?2)");
    for (const std::string& tool : tools) {
        const Sums sums = sum(db, tool, "seen");
        for (const auto& [day, of] : sums.days) {
            put.bind(1, tool).bind(2, day);
            put.bind(3, static_cast<std::int64_t>(of.fingerprint)).bind(4, of.extra).run();
        }
        meta.bind(1, "extra_sessions/" + tool).bind(2, std::to_string(sums.sessions)).run();
    }
}

void HistoryStore::loadMeta() {
    firstDays_.clear();
    auto firsts = db_->prepare("SELECT tool, day, zone, day_start FROM first_days");
    while (firsts.step()) {
        if (auto tool = ToolID::fromRawValue(firsts.text(0)))
            firstDays_[*tool] = FirstDay{firsts.text(1), firsts.text(2), firsts.integer(3)};
    }
    writtenAt_ = std::atof(db_->value("SELECT value FROM meta WHERE key = 'written_at'").c_str());
}

}  // namespace kelvara
