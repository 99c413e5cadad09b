/*
 * Writes usage figures as Prometheus text. metricsText goes through the families one after another
 * and hands each sample to Exposition, which appends it to a single stream. family() sets the name
 * that the sample() calls after it use, so it has to come first, and a family's samples must all
 * be written before the next family starts. Optional figures that are absent give no line rather
 * than a zero.
 */
#include "MetricsText.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace kelvara {

namespace {

// to_chars writes the shortest text that reads back as the same double and ignores the locale, so
// 0.42 is "0.42" and never has a decimal comma. Such text is far shorter than 64 characters, so
// the error code is not looked at.
std::string number(double value) {
    std::array<char, 64> text{};
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
    return std::string(text.data(), result.ptr);
}

class Exposition {
public:
    explicit Exposition(const MetricsLabels& labels) : labels_(labels) {}

    void family(std::string_view name, std::string_view type, std::string_view help) {
        // The help text goes out as it is, so it must hold no backslash or line feed, which the
        // format would need escaped.
        out_ << "# HELP " << name << ' ' << help << '\n'
             << "# TYPE " << name << ' ' << type << '\n';
        name_ = name;
    }

    // One sample of the current family: `extra` are more labels, already as name="value".
    void sample(ToolID tool, const std::string& extra, const std::string& value) {
        // extra follows the machine label directly, so it is either empty or begins with its own
        // comma.
        out_ << name_ << "{tool=" << labelValue(tool.rawValue())
             << ",account=" << labelValue(labels_.account)
             << ",machine=" << labelValue(labels_.machine) << extra << "} " << value << '\n';
    }

    std::string text() const { return out_.str(); }

private:
    // A reference, so the labels must outlive this object; metricsText keeps its Exposition as a
    // local.
    const MetricsLabels& labels_;
    std::ostringstream out_;
    std::string name_;
};

struct Kind {
    std::string_view label;
    std::int64_t (*count)(const TokenCounts&);
};

// Labels are part of a series' identity: changing one here ends the old series and starts another.
// The lambdas capture nothing, so they convert to the plain function pointers of Kind.
constexpr std::array<Kind, 4> kinds{{
    {"input", [](const TokenCounts& c) { return c.input; }},
    {"cache_write", [](const TokenCounts& c) { return c.cacheWrite(); }},
    {"cache_read", [](const TokenCounts& c) { return c.cacheRead; }},
    {"output", [](const TokenCounts& c) { return c.output; }},
}};

// Tokens of a model not known keep their real kind, so these series stay distinct from the one
// written with kind "unknown" for the history's remainder.
std::string modelLabel(const std::string& model) {
    return ",model=" + labelValue(model.empty() ? "unknown" : model);
}

}  // namespace

std::string labelValue(std::string_view text) {
    std::string quoted = "\"";
    for (char c : text) {
        // Each character is looked at once, so an added backslash is not escaped again: a"b
        // becomes "a\"b".
        if (c == '\\' || c == '"')
            quoted += '\\';
        // Written as a backslash and the letter n, since a raw line feed would end the sample's
        // line.
        if (c == '\n') {
            quoted += "\\n";
            continue;
        }
        quoted += c;
    }
    return quoted + '"';
}

std::string metricsText(const std::vector<ToolMetrics>& tools, const MetricsLabels& labels) {
    Exposition out(labels);

    out.family("kelvara_tokens_total", "counter",
               "Tokens used, by model and kind (input, cache_write, cache_read, output); "
               "model and kind \"unknown\" for what only the history keeps");
    for (const ToolMetrics& tool : tools) {
        std::int64_t inLogs = 0;
        for (const BreakdownRow& row : tool.byModel) {
            for (const Kind& kind : kinds) {
                out.sample(tool.snapshot.tool,
                           modelLabel(row.key) + ",kind=" + labelValue(kind.label),
                           std::to_string(kind.count(row.tokens)));
            }
            // A row's notSplit is not added here, so tokens of that sort stay in the remainder.
            // With 1000 lifetime tokens and 900 in the rows, the series below gets 100.
            inLogs += row.tokens.total();
        }
        // The history's share: sessions whose logs are gone. Below zero only while the
        // logs count a copied reply that the history already had; never shown as negative.
        const std::int64_t storedOnly = tool.snapshot.lifetimeTokens - inLogs;
        if (storedOnly > 0) {
            out.sample(tool.snapshot.tool, ",model=\"unknown\",kind=\"unknown\"",
                       std::to_string(storedOnly));
        }
    }

    out.family("kelvara_sessions_total", "counter", "Sessions with usage, of all time");
    for (const ToolMetrics& tool : tools)
        out.sample(tool.snapshot.tool, "", std::to_string(tool.snapshot.lifetimeSessions));

    out.family("kelvara_api_equivalent_cost_dollars_total", "counter",
               "What the tokens in the logs would cost at the API's list prices, in US dollars "
               "(not a bill); models without a price are left out");
    for (const ToolMetrics& tool : tools) {
        for (const BreakdownRow& row : tool.byModel) {
            // A sum known to be too low gives no series; the next family counts the row instead.
            if (row.cost.isLowerBound())
                continue;
            out.sample(tool.snapshot.tool, modelLabel(row.key), number(row.cost.dollars));
        }
    }

    out.family("kelvara_models_without_price", "gauge",
               "Models in the logs that the price table has no price for");
    for (const ToolMetrics& tool : tools) {
        std::int64_t unpriced = 0;
        for (const BreakdownRow& row : tool.byModel)
            unpriced += row.cost.isLowerBound() ? 1 : 0;
        // Written even when it is 0, so every tool has this series.
        out.sample(tool.snapshot.tool, "", std::to_string(unpriced));
    }

    // Pointers to members let one loop read either window from any snapshot and keep each
    // percentage paired with its own reset time.
    struct Window {
        std::string_view label;
        std::optional<std::int64_t> UsageSnapshot::*used;
        std::optional<double> UsageSnapshot::*resetsAt;
    };
    const std::array<Window, 2> windows{{
        {"five_hour", &UsageSnapshot::windowUsedPercent, &UsageSnapshot::windowResetsAt},
        {"weekly", &UsageSnapshot::weekUsedPercent, &UsageSnapshot::weekResetsAt},
    }};
    out.family("kelvara_limit_used_ratio", "gauge",
               "The share of a rate limit used, 0 to 1, as the tool last reported it");
    for (const ToolMetrics& tool : tools) {
        for (const Window& window : windows) {
            // Tests whether a figure is there, not its value: a reported 0 still gives a sample. A
            // percentage of 42 is written as 0.42.
            if (const auto& used = tool.snapshot.*window.used)
                out.sample(tool.snapshot.tool, ",window=" + labelValue(window.label),
                           number(static_cast<double>(*used) / 100.0));
        }
    }
    out.family("kelvara_limit_reset_timestamp_seconds", "gauge",
               "When a rate limit's window resets, in seconds since 1970");
    for (const ToolMetrics& tool : tools) {
        for (const Window& window : windows) {
            // A reset time is given only beside a used share, so this family never has a window
            // that the one before lacks.
            if (!(tool.snapshot.*window.used))
                continue;
            if (const auto& resetsAt = tool.snapshot.*window.resetsAt)
                out.sample(tool.snapshot.tool, ",window=" + labelValue(window.label),
                           number(*resetsAt));
        }
    }
    out.family("kelvara_limits_observed_timestamp_seconds", "gauge",
               "When the tool last reported its rate limits, in seconds since 1970");
    for (const ToolMetrics& tool : tools) {
        if (tool.snapshot.limitsObservedAt)
            out.sample(tool.snapshot.tool, "", number(*tool.snapshot.limitsObservedAt));
    }
    out.family("kelvara_last_activity_timestamp_seconds", "gauge",
               "When the tool last recorded usage, in seconds since 1970");
    for (const ToolMetrics& tool : tools) {
        if (tool.snapshot.lastActivity)
            out.sample(tool.snapshot.tool, "", number(*tool.snapshot.lastActivity));
    }
    return out.text();
}

}  // namespace kelvara
