/*
 * Turns a date typed by the user into a moment, and prints finished breakdown rows either as JSON
 * or as text tables. startOfDate checks the text, counts its days since 1970 and leaves the time
 * zone to the calendar. breakdownJson and printBreakdown keep no state between calls.
 * printBreakdown begins a new table whenever the tool changes from one row to the next, so the
 * caller has to pass the rows of a tool side by side. Both take an empty key of a model or project
 * row to mean that it is not known.
 */
#include "BreakdownReport.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <sstream>

#include "Saturating.hpp"
#include "SnapshotJson.hpp"
#include "TokenFormat.hpp"
#include "Utf8.hpp"

namespace kelvara::cli {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, so that a leap day comes last in its year and shifts no later
    // month; January and February belong to the year before. 1970-01-01 becomes year 1969: era 4,
    // year 369 of the era, day 306 of the year, day 135080 of the era, and 4 * 146097 + 135080 -
    // 719468 is 0.
    year -= month <= 2;
    // Rounds down for negative years too, where plain division would round towards zero; year -1
    // is in era -1, and yearOfEra stays within 0 to 399.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

std::string dollars(double usd) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", usd);
    // "12.340000" -> "12.34"; "0.000000" -> "0"
    std::string out = text;
    // The format writes a point and six decimals, so the loop stops at the point at the latest and
    // the zeros of a whole number stay: "100.000000" becomes "100." and then "100".
    while (out.back() == '0')
        out.pop_back();
    if (out.back() == '.')
        out.pop_back();
    return out;
}

std::string cellText(const CostSum& cost) {
    std::string text = formatDollars(cost.dollars, cost.isLowerBound());
    if (cost.isLowerBound()) {
        const std::size_t n = cost.unpriced.size();
        text +=
            " \u00b7 " + std::to_string(n) + (n == 1 ? " model" : " models") + " without a price";
    }
    return text;
}

std::string keyText(const BreakdownRow& row, BreakdownBy by) {
    if (!row.key.empty())
        return row.key;
    return by == BreakdownBy::model ? "(model not known)" : "(folder not known)";
}

// Counts characters and not bytes, for padding: the "·" that cellText writes takes two bytes in
// UTF-8 but one column.
std::size_t width(std::string_view text) {
    return Utf8::characterStarts(text).size();
}

}  // namespace

std::optional<double> startOfDate(std::string_view date, const Calendar& calendar) {
    if (date.size() != 10 || date[4] != '-' || date[7] != '-')
        return std::nullopt;
    int year = 0;
    unsigned month = 0, day = 0;
    // A field is accepted when its digits fill it to the end: from_chars stops at the letter in
    // "1a", which leaves `end` short, and it takes no leading space or plus sign.
    auto number = [&](std::size_t at, std::size_t size, auto& into) {
        auto [end, error] = std::from_chars(date.data() + at, date.data() + at + size, into);
        return error == std::errc() && end == date.data() + at + size;
    };
    if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day))
        return std::nullopt;
    static constexpr unsigned lengths[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month is checked before it indexes the table. The table allows 29 days for February, so
    // the last test takes that day away outside leap years: 2000 and 2024 have it, 1900 does not.
    if (month < 1 || month > 12 || day < 1 || day > lengths[month - 1] ||
        (month == 2 && day == 29 && !leap)) {
        return std::nullopt;
    }
    return calendar.startOfLocalDay(daysFromCivil(year, month, day));
}

std::string breakdownJson(const std::vector<BreakdownRow>& rows, BreakdownBy by) {
    std::ostringstream out;
    out << '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const BreakdownRow& row = rows[i];
        const bool unknown =
            row.key.empty() && (by == BreakdownBy::model || by == BreakdownBy::project);
        // The cost goes through dollars() because a stream's default format keeps six significant
        // digits and may switch to an exponent: 1234567.89 would come out as 1.23457e+06.
        out << (i > 0 ? ",\n" : "\n") << "{\"tool\":" << Json::quoted(row.tool.rawValue()) << ",\""
            << breakdownName(by) << "\":" << (unknown ? "null" : Json::quoted(row.key))
            << ",\"tokens\":{\"input\":" << row.tokens.input
            << ",\"cacheWrite5m\":" << row.tokens.cacheWrite5m
            << ",\"cacheWrite1h\":" << row.tokens.cacheWrite1h
            << ",\"cacheRead\":" << row.tokens.cacheRead << ",\"output\":" << row.tokens.output
            << ",\"notSplit\":" << row.notSplit << ",\"total\":" << row.total()
            << "},\"sessions\":" << row.sessions
            << ",\"apiEquivalentCost\":{\"usd\":" << dollars(row.cost.dollars)
            << ",\"isLowerBound\":" << (row.cost.isLowerBound() ? "true" : "false")
            << ",\"modelsWithoutPrice\":[";
        for (std::size_t m = 0; m < row.cost.unpriced.size(); ++m) {
            const ModelID model = row.cost.unpriced[m];
            out << (m > 0 ? "," : "") << (model.isKnown() ? Json::quoted(model.text()) : "null");
        }
        out << "]}}";
    }
    out << (rows.empty() ? "]" : "\n]");
    return out.str();
}

void printBreakdown(std::ostream& out, const std::vector<BreakdownRow>& rows, BreakdownBy by,
                    const PriceTable& prices) {
    const std::string heading[] = {
        std::string(1, static_cast<char>(std::toupper(breakdownName(by)[0]))) +
            std::string(breakdownName(by).substr(1)),
        "Input",
        "Cache write",
        "Cache read",
        "Output",
        "Total",
        "Sessions",
        "API-equivalent cost"};
    constexpr std::size_t columns = std::size(heading);
    // The cells must stay in the order of the heading; the total line below replaces the sessions
    // by their position, 6.
    auto cells = [&](const BreakdownRow& row, std::string key) {
        return std::vector<std::string>{std::move(key),
                                        TokenFormat::shortForm(row.tokens.input),
                                        TokenFormat::shortForm(row.tokens.cacheWrite()),
                                        TokenFormat::shortForm(row.tokens.cacheRead),
                                        TokenFormat::shortForm(row.tokens.output),
                                        TokenFormat::shortForm(row.total()),
                                        std::to_string(row.sessions),
                                        cellText(row.cost)};
    };
    bool first = true;
    bool kept = false;
    for (std::size_t begin = 0; begin < rows.size();) {
        // Takes the run of rows that share one tool. The inner loop accepts rows[begin] itself, so
        // `end` moves past `begin` and the outer loop advances.
        const ToolID tool = rows[begin].tool;
        std::size_t end = begin;
        BreakdownRow sum;
        std::vector<std::vector<std::string>> table{
            std::vector<std::string>(std::begin(heading), std::end(heading))};
        std::int64_t sessionRows = 0;
        for (; end < rows.size() && rows[end].tool == tool; ++end) {
            table.push_back(cells(rows[end], keyText(rows[end], by)));
            sum.tokens += rows[end].tokens;
            sum.notSplit = Saturating::add(sum.notSplit, rows[end].notSplit);
            kept = kept || rows[end].notSplit != 0;
            sum.cost.add(rows[end].cost);
            sessionRows += rows[end].sessions;
        }
        // A session counts once in a tool's total, whatever it spans; summed rows of models,
        // projects or days may hold one session several times: no figure is given then.
        table.push_back(cells(sum, "All"));
        table.back()[6] = by == BreakdownBy::session ? std::to_string(sessionRows) : "";
        // The widths cover the heading, the rows and the total, so no cell is wider than its
        // column and the unsigned subtraction for the padding cannot wrap.
        std::vector<std::size_t> widths(columns, 0);
        for (const auto& line : table) {
            for (std::size_t c = 0; c < columns; ++c)
                widths[c] = std::max(widths[c], width(line[c]));
        }
        if (!first)
            out << '\n';
        first = false;
        out << tool.displayName() << " by " << breakdownName(by) << '\n';
        for (std::size_t r = 0; r < table.size(); ++r) {
            std::string line = " ";
            for (std::size_t c = 0; c < columns; ++c) {
                const std::string& cell = table[r][c];
                const std::string pad(widths[c] - width(cell), ' ');
                line += "  ";
                line += c == 0 || c == columns - 1 ? cell + pad : pad + cell;
            }
            // The cost column is padded on its right, which would otherwise leave blanks at the
            // end of the shorter lines.
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            out << line << '\n';
        }
        begin = end;
    }
    if (rows.empty())
        out << "No usage in these days.\n";
    if (kept) {
        out << "\nThe history of usage keeps tokens beyond the logs per day only: they are in "
               "the totals, with no kind, model or project.";
    }
    out << "\nAPI-equivalent cost: what these tokens would cost at the API's list prices, not a "
           "bill.\nPrices of "
        << prices.date() << " from " << prices.source();
    if (prices.overrides() > 0)
        out << ", with " << prices.overrides() << " from prices.json";
    out << ".\n";
}

}  // namespace kelvara::cli
