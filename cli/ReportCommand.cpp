/*
 * Reads the tools' logs once and prints what they hold, as a summary per tool, as a JSON array of
 * snapshots, or broken down by model, project, day or session. addReport declares the options, and
 * their checks run during parsing; runReport and reportBreakdown rely on that when they
 * dereference the parsed tool, zone and dates without a test. runReport takes the snapshots in
 * each case, then either prints them or passes the same engine on to reportBreakdown. Figures go
 * to standard output and notices to standard error, so JSON output stays parseable.
 */
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "BreakdownReport.hpp"
#include "Calendar.hpp"
#include "Clock.hpp"
#include "Commands.hpp"
#include "Folders.hpp"
#include "HistoryStore.hpp"
#include "SnapshotJson.hpp"
#include "TokenFormat.hpp"
#include "UsageEngine.hpp"
#include "UsageSource.hpp"
#include "UsageSources.hpp"

namespace kelvara::cli {

namespace {

// Filled by the parser. An empty `tools` stands for the installed tools, an empty `zone` for the
// current one, and an absent `by` for the plain report, without a breakdown.
struct ReportOptions {
    std::string home;
    std::vector<std::string> tools;
    std::optional<double> now;
    std::string zone;
    bool json = false;
    bool noHistory = false;
    std::optional<BreakdownBy> by;
    std::string since;  // local dates, "2026-01-31"; both inclusive
    std::string until;
};

std::string tokens(std::int64_t count) {
    return TokenFormat::shortForm(count) + " tokens";
}

std::string sinceText(std::string since) {
    for (char& c : since) {
        if (c == '_')
            c = ' ';
    }
    return since;
}

void printSummary(std::ostream& out, const UsageSnapshot& s, double now, const Calendar& calendar) {
    // Texts start in one column: a label is padded to 15 characters, so "Today" gets 10 blanks. A
    // label of 15 or more still gets one blank.
    auto row = [&out](std::string_view label, const std::string& text) {
        out << "  " << label << std::string(label.size() < 15 ? 15 - label.size() : 1, ' ') << text
            << '\n';
    };
    out << s.tool.displayName() << '\n';

    // The cases go from the general to the particular: a tool without rate limits, a window still
    // running, then one that has ended and left its percentage. A negative windowResetsIn means
    // that no window is running; with no percentage either, the first text stays.
    std::string window = "no current window";
    if (!s.tool.description().hasRateLimits) {
        window = "none: " + std::string(s.tool.displayName()) + " records no rate limits";
    } else if (s.windowResetsIn >= 0) {
        window = tokens(s.windowTokens) + ", resets in " + TokenFormat::duration(s.windowResetsIn);
        if (s.windowUsedPercent)
            window += ", " + std::to_string(*s.windowUsedPercent) + "% used";
    } else if (s.windowUsedPercent) {
        window = "the last one has reset, " + std::to_string(*s.windowUsedPercent) + "% used";
    }
    row("Window", window);
    // Without a percentage the row is left out, even if a reset time is known.
    if (s.weekUsedPercent) {
        std::string week = std::to_string(*s.weekUsedPercent) + "% used";
        if (s.weekResetsIn >= 0)
            week += ", resets in " + TokenFormat::duration(s.weekResetsIn);
        row("Week limit", week);
    }
    row("Session", tokens(s.sessionTokens) + " (output " + TokenFormat::shortForm(s.sessionOutput) +
                       ", cache read " + TokenFormat::shortForm(s.sessionCacheRead) + ")");
    row("Today", tokens(s.todayTokens) + " in " + std::to_string(s.todaySessions) +
                     (s.todaySessions == 1 ? " session" : " sessions") + " (output " +
                     TokenFormat::shortForm(s.todayOutput) + ")");
    row("Last 7 days", tokens(s.weekTokens) + ", busiest " + s.busiestDay + ", " +
                           TokenFormat::shortForm(s.dailyAverage) + " a day on average");
    std::ostringstream days;
    double today = calendar.startOfDay(now);
    for (int k = 0; k < 7; ++k) {
        // k runs from 0 to 6 and the offset from -6 to 0, so days[0] is labelled as six days ago
        // and days[6] as today. The calendar steps the days, because a day on which the clocks
        // change does not last 86400 seconds.
        double start = calendar.addingDays(k - 6, today).value_or(today);
        days << (k > 0 ? "  " : "") << calendar.format("EEE", start) << ' '
             << TokenFormat::shortForm(s.days[static_cast<std::size_t>(k)]);
    }
    row("", days.str());
    row("All time", tokens(s.lifetimeTokens) + " in " + std::to_string(s.lifetimeSessions) +
                        (s.lifetimeSessions == 1 ? " session" : " sessions") + " since " +
                        sinceText(s.since));
    if (s.lastActivity) {
        // Rounded down and not towards zero, so that an activity half a second ahead of `now`
        // gives -1 and reads "in the future"; a cast alone would make it 0.
        auto ago = static_cast<std::int64_t>(std::floor(now - *s.lastActivity));
        row("Last activity", ago >= 0 ? TokenFormat::duration(ago) + " ago" : "in the future");
    }
}

// The history store is read on the engine's thread, which owns it.
int reportBreakdown(const ReportOptions& options, UsageEngine& engine,
                    const std::set<ToolID>& tools, const Calendar& calendar,
                    const std::shared_ptr<HistoryStore>& history) {
    // With no dates given the range is unbounded on both sides.
    double since = -std::numeric_limits<double>::infinity();
    double until = std::numeric_limits<double>::infinity();
    if (!options.since.empty())
        since = *startOfDate(options.since, calendar);
    if (!options.until.empty()) {
        // The last day is included, so the range ends where the next day starts: 2026-01-31 gives
        // the start of 2026-02-01. If the calendar has no next day, the end stays open.
        const double start = *startOfDate(options.until, calendar);
        until = calendar.addingDays(1, start).value_or(until);
    }
    std::string problem;
    const PriceTable prices = PriceTable::withOverrides(PriceTable::overrideFile(), &problem);
    if (!problem.empty())
        std::cerr << "kelvara-cli: " << problem << '\n';
    // One Breakdown collects the rows of all the tools, unlike a snapshot, which belongs to one
    // tool.
    Breakdown breakdown(*options.by, calendar, prices, since, until);
    engine
        .withSources(tools,
                     [&](const std::vector<const UsageSource*>& sources) {
                         // What the history kept is added after the entries of the same source.
                         // The function fills `breakdown` by reference, so rows() has to wait for
                         // the get() below.
                         for (const UsageSource* source : sources) {
                             breakdown.add(source->tool(), source->entries());
                             if (history)
                                 breakdown.addKeptByHistory(source->tool(),
                                                            history->stored(source->tool()));
                         }
                     })
        .get();
    const std::vector<BreakdownRow> rows = breakdown.rows();
    if (options.json)
        std::cout << breakdownJson(rows, *options.by) << '\n';
    else
        printBreakdown(std::cout, rows, *options.by, prices);
    return 0;
}

int runReport(const ReportOptions& options) {
    std::filesystem::path home =
        options.home.empty() ? Folders::home() : std::filesystem::path(options.home);
    // --tz was checked with the same lookup while parsing, so the name is known here.
    Calendar calendar = options.zone.empty() ? Calendar::current() : *Calendar::named(options.zone);
    double now = options.now.value_or(wallClockNow());

    // One read: the sources keep nothing for reading what is appended later.
    UsageEngine engine(
        UsageSources::factory(home, UsageSources::defaultClaudeLimitsFile(), ReadMode::once),
        [calendar] { return calendar; });
    std::shared_ptr<HistoryStore> history;
    if (!options.noHistory) {
        // The store goes to the engine and stays in `history` too, for its notice after the read
        // and for the breakdown.
        history = std::make_shared<HistoryStore>(HistoryStore::defaultPath(), home);
        engine.setStore(history);
    }
    // A log of a format a source does not know is said once, beside the figures.
    engine.setNoticeObserver([](std::vector<std::string> notices) {
        // The observer is set before snapshots() is called, so that it is in place for the notices
        // of that read.
        for (const std::string& notice : notices)
            std::cerr << "kelvara-cli: " << notice << '\n';
    });
    // A set, so a tool named twice, as in "cc,cc", is reported once.
    std::set<ToolID> tools;
    if (options.tools.empty()) {
        for (ToolID tool : engine.installedTools())
            tools.insert(tool);
    } else {
        for (const auto& raw : options.tools)
            tools.insert(*ToolID::fromRawValue(raw));
    }
    std::vector<UsageSnapshot> snapshots = engine.snapshots(tools, now).get();
    // The engine is idle now: its result was handed over.
    if (history) {
        if (std::string notice = history->takeNotice(); !notice.empty())
            std::cerr << "kelvara-cli: " << notice << '\n';
    }

    // Comes before the plain JSON case because --by combines with --json, and reportBreakdown
    // chooses between its own two forms.
    if (options.by)
        return reportBreakdown(options, engine, tools, calendar, history);
    if (options.json) {
        std::cout << Json::array(snapshots) << '\n';
        return 0;
    }
    // Tested after the JSON case, so a script that asks for JSON gets an array even when nothing
    // was found. Finding no logs is not an error: the exit code is 0. `tools` is empty here when
    // none was asked for and none is installed.
    if (snapshots.empty()) {
        std::cout << "No usage logs of " << (tools.empty() ? toolNames() : "these tools")
                  << " found below " << home.native() << '\n';
        return 0;
    }
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        if (i > 0)
            std::cout << '\n';
        printSummary(std::cout, snapshots[i], now, calendar);
    }
    return 0;
}

}  // namespace

void addReport(CLI::App& app, Runner& run) {
    // Shared, because the parser writes into the options and the action reads them after this
    // function has returned.
    auto options = std::make_shared<ReportOptions>();
    auto* command = app.add_subcommand(
        "report", "Read the tools' logs once and print their usage, " +
                      std::string(ToolID::allCases().front().displayName()) + " first");
    command->add_option(
        "--home", options->home,
        "Read the logs below this folder instead of the home folder (a tool whose variable, "
        "such as CODEX_HOME, is set is read where it says)");
    command
        ->add_option("--tools", options->tools,
                     "Comma-separated tools to report: " + ToolTable::rawValuesWithNames() +
                         "; default: the installed ones")
        ->delimiter(',')
        ->check(toolValidator());
    command
        ->add_option_function<double>(
            "--now", [options](double now) { options->now = now; },
            "Report as of this moment, in seconds since 1970")
        ->check(CLI::Validator(
            [](const std::string& text) {
                // stod accepts "inf" and "nan", which the test for a finite number turns down. It
                // throws for text that is no number and for one out of range, and both exceptions
                // end in the handler below.
                try {
                    return std::isfinite(std::stod(text)) ? std::string()
                                                          : "must be a finite number";
                } catch (const std::exception&) {
                    return std::string("must be a number of seconds");
                }
            },
            "EPOCH_SECONDS"));
    command->add_option("--tz", options->zone, "Count days in this time zone (an IANA name)")
        ->check(CLI::Validator(
            [](const std::string& zone) {
                if (Calendar::named(zone))
                    return std::string();
                // Whatever was typed or pasted, the message stays one readable line.
                constexpr std::size_t quoted = 80;
                if (zone.size() <= quoted)
                    return "unknown time zone '" + zone + "'";
                // Moves the cut back while the byte after it continues a character. If a
                // three-byte character starts at byte 79, byte 80 is a continuation, so `end`
                // becomes 79 and the whole character is dropped. zone[end] exists because the text
                // is longer than 80 bytes.
                std::size_t end = quoted;
                while (end > 0 && (static_cast<unsigned char>(zone[end]) & 0xC0) == 0x80)
                    --end;  // not inside a UTF-8 sequence
                return "unknown time zone '" + zone.substr(0, end) + "…'";
            },
            "IANA_ZONE"));
    command->add_flag("--json", options->json,
                      "Print the snapshots as a JSON array (with --by: one object per row)");
    // Kept in a variable because --since and --until need it below: either of them without --by is
    // a usage error.
    auto* by = command->add_option_function<std::string>(
        "--by", [options](const std::string& by) { options->by = breakdownByName(by); },
        "Where the tokens went, by model, project, day or session, with their "
        "API-equivalent cost");
    by->check(CLI::IsMember({"model", "project", "day", "session"}));
    // Checks in UTC, since --tz may not have been read yet; whether the text names a real day does
    // not depend on the zone. The moment itself is worked out in reportBreakdown with the chosen
    // calendar.
    const auto date = CLI::Validator(
        [](const std::string& text) {
            return startOfDate(text, Calendar::utc()) ? std::string()
                                                      : "not a date like 2026-01-31: " + text;
        },
        "DATE");
    command->add_option("--since", options->since, "With --by: from this local day on")
        ->check(date)
        ->needs(by);
    command->add_option("--until", options->until, "With --by: up to and with this local day")
        ->check(date)
        ->needs(by);
    command->add_flag("--no-history", options->noHistory,
                      "Count the logs alone: neither read nor write the history of usage");
    // The callback stores the action for run() to call once parsing has ended, so the logs are not
    // read while arguments are still being checked.
    command->callback([&run, options] { run = [options] { return runReport(*options); }; });
}

}  // namespace kelvara::cli
