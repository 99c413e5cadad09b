#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Breakdown.hpp"
#include "Usage.hpp"

namespace kelvara {

// The figures in the Prometheus text exposition format (version 0.0.4), which Prometheus
// scrapes and node_exporter's textfile collector reads: `kelvara-cli metrics` and the app's
// metrics server both give this text.
//
// Every series has the labels `tool` (its raw value), `account` and `machine`; tokens have
// `model` and `kind` too. Counters come from the figures of all time, the history's
// included, so that a deleted log never makes their sum go down: the tokens the history
// still counts of sessions whose logs are gone (it keeps their totals, not their models or
// kinds) are the series with model="unknown", kind="unknown".

// What one tool contributes: its snapshot and its tokens by model over all its logs.
struct ToolMetrics {
    UsageSnapshot snapshot;
    std::vector<BreakdownRow> byModel;
};

// The labels every series of this process carries beside `tool`.
struct MetricsLabels {
    std::string account = "default";
    std::string machine;
};

// The whole exposition: # HELP and # TYPE before each family, families in a fixed order,
// series in the order of `tools` and then of their rows. Ends with a newline.
std::string metricsText(const std::vector<ToolMetrics>& tools, const MetricsLabels& labels);

// A label value written between quotes: backslash, double quote and line feed escaped.
std::string labelValue(std::string_view text);

}  // namespace kelvara
