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
#include "HomeScreen.hpp"
#include "Readout.hpp"
#include "Severity.hpp"
#include "SnapshotJson.hpp"
#include "TokenFormat.hpp"
#include "UsageEngine.hpp"
#include "UsageSources.hpp"

namespace kelvara::cli {

namespace {

struct BarOptions {
    std::string home;
    std::string format = "waybar";
    bool follow = false;
    std::string output;  // a file replaced with each line instead of standard output
    Thresholds thresholds;
    bool asUsed = false;  // limits as the share used rather than the share left
};

std::string waybarJson(const Readout& readout) {
    return "{\"text\":" + Json::quoted(readout.barText) +
           ",\"tooltip\":" + Json::quoted(readout.barTooltip) +
           ",\"class\":" + Json::quoted(name(readout.barSeverity)) +
           ",\"percentage\":" + std::to_string(readout.barPercentage) + "}";
}

std::string plainLine(const Readout& readout) {
    if (readout.barSeverity == Severity::normal || readout.barText.empty())
        return readout.barText;
    return readout.barText + " [" + std::string(name(readout.barSeverity)) + "]";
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
        // The most recently active tool is the bar's home tool, as a meter that follows the
        // active tool shows it.
        const Readout readout = Readout::make(
            HomeScreen::order(*snapshots, std::nullopt), options.thresholds, now, Calendar::current(),
            {}, options.asUsed ? LimitWording::used : LimitWording::left);
        const std::string line =
            options.format == "waybar" ? waybarJson(readout) : plainLine(readout);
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
                          << error.message() << "; trying again every " << cycleSeconds << " s"
                          << std::endl;
            } else if (!error && lastError) {
                std::cerr << "kelvara-cli: " << options.output << " is written again" << std::endl;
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
    command->add_flag("--used", options->asUsed,
                      "Limits as the share used (\"5h 82% used\") rather than left");
    command->add_option("--warning", options->thresholds.warning,
                        "Used percentage from which a limit is a warning (default 80)");
    command->add_option("--critical", options->thresholds.critical,
                        "Used percentage from which a limit is critical (default 95)");
    command->callback([&run, options] {
        // The thresholds Settings would refuse are refused here too.
        if (const auto problem = thresholdsProblem(options->thresholds))
            throw CLI::ValidationError("--warning/--critical", *problem);
        run = [options] { return bar(*options); };
    });
}

}  // namespace kelvara::cli
