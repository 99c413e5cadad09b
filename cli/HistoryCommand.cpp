/*
 * Prints the stored days of usage as an aligned table or as a JSON array. The date options are
 * checked while the command line is parsed, then runHistory loads the whole range from the default
 * store and hands it to one of the two printers. Because loading comes first, a read error leaves
 * standard output empty.
 */
#include <iostream>
#include <memory>
#include <string>

#include <date/date.h>

#include "Commands.hpp"
#include "HistoryStore.hpp"
#include "SnapshotJson.hpp"

namespace kelvara::cli {

namespace {

struct HistoryOptions {
    bool json = false;
    std::string from;
    std::string to;
};

// Pads on the right and never cuts: text as long as `width` or longer comes back unchanged. Width
// is counted in bytes.
std::string padded(std::string text, std::size_t width) {
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

void printTable(const std::vector<HistoryStore::Day>& days) {
    // Starts at the length of the heading "Zone" and grows to the longest zone name. With
    // "Europe/Berlin" it is 13, and the column is 15 wide with its gap of two.
    std::size_t zoneWidth = 4;
    for (const auto& day : days)
        zoneWidth = std::max(zoneWidth, day.zone.size());
    std::cout << padded("Day", 12) << padded("Zone", zoneWidth + 2) << padded("Tool", 13)
              << padded("Tokens", 16) << "Sessions\n";
    for (const auto& day : days) {
        std::cout << padded(day.day, 12) << padded(day.zone, zoneWidth + 2)
                  << padded(std::string(day.tool.displayName()), 13)
                  << padded(std::to_string(day.tokens), 16) << day.sessions << '\n';
    }
}

void printJson(const std::vector<HistoryStore::Day>& days) {
    std::cout << '[';
    for (std::size_t i = 0; i < days.size(); ++i) {
        const auto& day = days[i];
        // The separator comes before each object, so none trails the last one. An empty list
        // prints as [] on one line.
        std::cout << (i == 0 ? "\n" : ",\n") << "{\"day\":" << Json::quoted(day.day)
                  << ",\"zone\":" << Json::quoted(day.zone)
                  << ",\"tool\":" << Json::quoted(day.tool.rawValue())
                  << ",\"tokens\":" << day.tokens << ",\"sessions\":" << day.sessions << '}';
    }
    std::cout << (days.empty() ? "]\n" : "\n]\n");
}

int runHistory(const HistoryOptions& options) {
    const auto path = HistoryStore::defaultPath();
    std::vector<HistoryStore::Day> days;
    try {
        days = HistoryStore::days(path, options.from, options.to);
    } catch (const std::exception& error) {
        std::cerr << "kelvara-cli: cannot read the history " << path.native() << ": "
                  << error.what() << '\n';
        return 1;
    }
    // JSON is decided before emptiness, so a script gets a valid array even when no day is stored.
    if (options.json) {
        printJson(days);
    } else if (days.empty()) {
        std::cout << "No days are stored in " << path.native() << '\n';
    } else {
        printTable(days);
    }
    return 0;
}

// Follows the CLI11 convention for validators: an empty string accepts the value, other text is
// the error message.
CLI::Validator dateValidator() {
    return CLI::Validator(
        [](const std::string& text) {
            int year = 0;
            unsigned month = 0;
            unsigned day = 0;
            char end = 0;
            // The trailing %c must find nothing, so a count of 3 means that the text ends after
            // the day. The length and the dash positions refuse 2025-1-05, and ok() refuses days
            // the calendar lacks, such as 2025-02-30.
            if (text.size() == 10 &&
                std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &year, &month, &day, &end) == 3 &&
                text[4] == '-' && text[7] == '-' &&
                date::year_month_day(date::year(year), date::month(month), date::day(day)).ok()) {
                return std::string();
            }
            return "'" + text + "' is not a date of the form YYYY-MM-DD";
        },
        "YYYY-MM-DD");
}

}  // namespace

void addHistory(CLI::App& app, Runner& run) {
    auto options = std::make_shared<HistoryOptions>();
    auto* command = app.add_subcommand(
        "history", "Print the days stored in the history of usage, oldest first, per tool");
    command->add_flag("--json", options->json,
                      "Print a JSON array with one object per day, zone and tool");
    command->add_option("--from", options->from, "Begin with this local day")
        ->check(dateValidator());
    command->add_option("--to", options->to, "End with this local day")->check(dateValidator());
    // An option that was not given stays an empty string and is passed to the store like that.
    command->callback([&run, options] { run = [options] { return runHistory(*options); }; });
}

}  // namespace kelvara::cli
