#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Clock.hpp"
#include "Commands.hpp"
#include "Cycles.hpp"
#include "Files.hpp"
#include "Folders.hpp"
#include "HomeTool.hpp"
#include "LocalTime.hpp"
#include "Severity.hpp"
#include "SnapshotJson.hpp"
#include "TokenFormat.hpp"
#include "UsageEngine.hpp"
#include "UsageSources.hpp"

namespace kelvara::cli {

namespace {

// Reported figures older than this say when they were observed.
constexpr double staleAfter = 10 * 60;

struct BarOptions {
    std::string home;
    std::string format = "waybar";
    bool follow = false;
    std::string output;  // a file replaced with each line instead of standard output
    Thresholds thresholds;
};

// What a status bar shows: the tray's figure and level.
struct Bar {
    std::string text;
    std::string tooltip;
    Severity severity = Severity::normal;
    std::int64_t percentage = 0;
};

std::string shortName(ToolID tool) {
    return tool.description().shortLabel;
}

std::string windowText(std::string_view name, std::optional<std::int64_t> used,
                       const std::optional<double>& resetsAt, double now) {
    std::string text = std::string(name) + " " + std::to_string(used.value_or(0)) + "% used";
    if (resetsAt)
        text += ", resets " + LocalTime::moment(*resetsAt, now);
    return text;
}

std::string tooltipLine(const UsageSnapshot& s, double now) {
    std::string line = std::string(s.tool.displayName()) + ": ";
    if (!s.windowUsedPercent && !s.weekUsedPercent)
        return line + TokenFormat::shortForm(s.todayTokens) + " tokens today";
    std::string windows;
    if (s.windowUsedPercent)
        windows = windowText("5-hour", s.windowUsedPercent, s.windowResetsAt, now);
    if (s.weekUsedPercent) {
        windows += (windows.empty() ? "" : " · ") +
                   windowText("week", s.weekUsedPercent, s.weekResetsAt, now);
    }
    line += windows;
    if (s.limitsObservedAt && now - *s.limitsObservedAt > staleAfter)
        line += " (as of " + LocalTime::moment(*s.limitsObservedAt, now) + ")";
    return line;
}

Bar barOf(const std::vector<UsageSnapshot>& snapshots, double now, Thresholds thresholds) {
    Bar bar;
    if (snapshots.empty()) {
        bar.tooltip = "No usage logs of " + toolNames() + " found";
        return bar;
    }
    for (const auto& s : snapshots)
        bar.tooltip += (bar.tooltip.empty() ? "" : "\n") + tooltipLine(s, now);

    // The limit nearest to running out among the tools, as the tray draws it.
    const UsageSnapshot* nearestTool = nullptr;
    std::optional<LimitLevel> nearest;
    for (const auto& s : snapshots) {
        auto level = nearestLimit(s, thresholds);
        if (level &&
            (!nearest || level->usedPercent > nearest->usedPercent ||
             (level->usedPercent == nearest->usedPercent && level->resetsIn > nearest->resetsIn))) {
            nearest = level;
            nearestTool = &s;
        }
    }
    if (nearest) {
        const char* window = nearest->window == LimitLevel::Window::fiveHour ? "5h" : "week";
        bar.text = shortName(nearestTool->tool) + " " + window + " ";
        if (nearest->usedUp()) {
            bar.text += "limit reached";
            if (nearest->resetsAt)
                bar.text += " · resets " + LocalTime::moment(*nearest->resetsAt, now);
        } else {
            bar.text += std::to_string(nearest->usedPercent) + "%";
        }
        bar.severity = nearest->severity;
        bar.percentage = nearest->usedPercent;
        return bar;
    }
    // No tool reports a limit: the home tool's current five-hour tokens, measured against
    // the busiest five-hour block of its history. Not a limit, so it takes no level.
    const UsageSnapshot home = HomeTool::order(snapshots, std::nullopt).front();
    if (!home.tool.description().hasRateLimits) {
        // A tool that records no limits has no window either: its tokens of today.
        bar.text = shortName(home.tool) + " today " + TokenFormat::shortForm(home.todayTokens);
        return bar;
    }
    bar.text = shortName(home.tool) + " 5h " + TokenFormat::shortForm(home.windowTokens);
    if (home.busiestWindowTokens > 0) {
        const double fraction =
            static_cast<double>(home.windowTokens) / static_cast<double>(home.busiestWindowTokens);
        bar.percentage = std::min<std::int64_t>(100, std::llround(fraction * 100));
    }
    return bar;
}

std::string waybarJson(const Bar& bar) {
    return "{\"text\":" + Json::quoted(bar.text) + ",\"tooltip\":" + Json::quoted(bar.tooltip) +
           ",\"class\":" + Json::quoted(name(bar.severity)) +
           ",\"percentage\":" + std::to_string(bar.percentage) + "}";
}

std::string plainLine(const Bar& bar) {
    if (bar.severity == Severity::normal || bar.text.empty())
        return bar.text;
    return bar.text + " [" + std::string(name(bar.severity)) + "]";
}

int bar(const BarOptions& options) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    if (options.follow)
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const auto home = options.home.empty() ? Folders::home() : std::filesystem::path(options.home);
    UsageEngine engine(UsageSources::factory(home));
    std::error_code lastError;  // of the last write to the output file
    for (;;) {
        const std::vector<ToolID> installed = engine.installedTools();
        const double now = wallClockNow();
        auto request = engine.snapshots(std::set(installed.begin(), installed.end()), now);
        // Following, a stop is taken during a read too (the first one of a large home takes
        // a while): the engine, going, ends its read at once.
        const auto snapshots = options.follow ? resultUnlessStopped(std::move(request), stopSignals)
                                              : std::optional(request.get());
        if (!snapshots)
            return 0;
        const Bar shown = barOf(*snapshots, now, options.thresholds);
        const std::string line = options.format == "waybar" ? waybarJson(shown) : plainLine(shown);
        if (!options.output.empty()) {
            // In one step, so that a status bar reading it never sees half a line; the file
            // may be in a folder others can write (/tmp), which Files::replace allows for.
            const std::error_code error = Files::replace(options.output, line + '\n');
            if (error && !options.follow) {
                std::cerr << "kelvara-cli: cannot write " << options.output << ": "
                          << error.message() << '\n';
                return 1;
            }
            // Following, a failed write (a full disk, a folder not there yet) is said once,
            // and the next cycles try again: the bar gets its line once it can.
            if (error && error != lastError) {
                std::cerr << "kelvara-cli: cannot write " << options.output << ": "
                          << error.message() << "; trying again every " << cycleSeconds
                          << " s" << std::endl;
            } else if (!error && lastError) {
                std::cerr << "kelvara-cli: " << options.output << " is written again"
                          << std::endl;
            }
            lastError = error;
        } else {
            std::cout << line << std::endl;
        }
        // A bar that went away closed our output: stop instead of printing into nothing.
        if (!options.follow || !std::cout || !sleepUntilNextCycle(stopSignals))
            return 0;
    }
}

}  // namespace

void addBar(CLI::App& app, Runner& run) {
    auto options = std::make_shared<BarOptions>();
    auto* command = app.add_subcommand(
        "bar", "Print the tray's figure and level for a status bar (Waybar, tmux, i3blocks)");
    command->add_option("--home", options->home,
                        "Home folder whose tool logs are read (a tool whose variable, such as "
                        "CODEX_HOME, is set is read where it says)");
    command
        ->add_option("--format", options->format,
                     "waybar: a custom module's JSON; text: one plain line")
        ->check(CLI::IsMember({"waybar", "text"}));
    command->add_flag("--follow", options->follow, "Print a line every 5 s until stopped");
    command->add_option("--output", options->output,
                        "Replace this file with each line instead of printing it (for bars "
                        "that read a file, such as tmux)");
    command->add_option("--warning", options->thresholds.warning,
                        "Used percentage from which a limit is a warning (default 80)");
    command->add_option("--critical", options->thresholds.critical,
                        "Used percentage from which a limit is critical (default 95)");
    command->callback([&run, options] { run = [options] { return bar(*options); }; });
}

}  // namespace kelvara::cli
