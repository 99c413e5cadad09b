#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>

#include "Clock.hpp"
#include "Commands.hpp"
#include "Cycles.hpp"
#include "DeviceOption.hpp"
#include "Folders.hpp"
#include "HistoryStore.hpp"
#include "HomeScreen.hpp"
#include "RefreshCycle.hpp"
#include "LocalTime.hpp"
#include "MeterLink.hpp"
#include "MeterProtocol.hpp"
#include "SnapshotJson.hpp"
#include "TokenFormat.hpp"
#include "UsageEngine.hpp"
#include "UsageSources.hpp"

namespace kelvara::cli {

namespace {

struct WatchOptions {
    std::string home;
    std::optional<std::string> device;
    std::optional<std::string> pinned;
    bool follows = false;
    bool once = false;
    bool json = false;
    bool noHistory = false;
};

std::string statusJson(const MeterStatus& status) {
    if (!status.connection && status.reason.empty())
        return R"({"status":"notFound"})";
    if (!status.connection)
        return R"({"status":"notFound","reason":)" + Json::quoted(status.reason) + "}";
    const auto& c = *status.connection;
    // "firmware" is the key scripts read since the first version; it holds the protocol version.
    return R"({"status":"connected","port":)" + Json::quoted(c.port) +
           ",\"firmware\":" + std::to_string(c.protocolVersion) +
           ",\"build\":" + std::to_string(c.build) + "}";
}

std::string statusText(const MeterStatus& status) {
    if (!status.connection && status.reason.empty())
        return "meter: not found";
    if (!status.connection)
        return "meter: not found (" + status.reason + ")";
    const auto& c = *status.connection;
    std::string text = "meter: " + c.port + " (protocol v" + std::to_string(c.protocolVersion) +
                       ", build " + std::to_string(c.build);
    if (!status.showsEveryTool())
        text += ", legacy: home tool only";
    return text + ")";
}

std::string summary(const Readout& readout) {
    if (readout.tools.empty())
        return "no tools installed";
    std::ostringstream out;
    for (std::size_t i = 0; i < readout.tools.size(); ++i) {
        const ToolReadout& tool = readout.tools[i];
        const UsageSnapshot& s = tool.snapshot;
        out << (i > 0 ? " | " : "") << s.tool.displayName() << (i == 0 ? " (home)" : "")
            << ": window " << TokenFormat::shortForm(s.windowTokens);
        if (tool.fiveHourLimit)
            out << " (" << tool.fiveHourLimit->usedPercent << "% used)";
        out << ", today " << TokenFormat::shortForm(s.todayTokens) << ", 7 days "
            << TokenFormat::shortForm(s.weekTokens);
    }
    return out.str();
}

// Which tool the meter shows first: --pinned, the most recently active with --follow, and
// otherwise what the app does for a new user: the first installed tool. The installed tools
// are the shown ones, and the app's rule applies to them (HomeScreen::pinnedTool).
HomeScreen::Choice homeScreen(const WatchOptions& options, const std::vector<ToolID>& installed) {
    HomeScreen::Choice choice;
    choice.followsActiveTool = options.follows;
    if (const auto pinned = options.pinned ? ToolID::fromRawValue(*options.pinned) : std::nullopt)
        choice.pinnedTool = *pinned;
    else if (!installed.empty())
        choice.pinnedTool = installed.front();
    return choice;
}

int watch(const WatchOptions& options) {
    // Taken by sigtimedwait rather than ending the process, so the link closes its port.
    // Blocked before the engine and link start their threads, which inherit the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    if (!options.once)
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const auto home = options.home.empty() ? Folders::home() : std::filesystem::path(options.home);
    UsageEngine engine(UsageSources::factory(home));
    std::shared_ptr<HistoryStore> history;
    if (!options.noHistory) {
        history = std::make_shared<HistoryStore>(HistoryStore::defaultPath(), home);
        engine.setStore(history);
    }
    engine.setNoticeObserver([](std::vector<std::string> notices) {
        for (const std::string& notice : notices)
            std::cerr << "kelvara-cli: " << notice << '\n';
    });
    auto link = std::make_unique<MeterLink>(deviceFinder(options.device));
    bool toldNoAnswer = false;
    for (;;) {
        const std::vector<ToolID> installed = engine.installedTools();
        const double now = wallClockNow();
        auto read = resultUnlessStopped(
            engine.snapshots(std::set(installed.begin(), installed.end()), now), stopSignals);
        if (!read) {
            // The engine's worker ends only with the read it is in (half a minute on a very
            // large home), and nothing of it is wanted now: close the port, let out what was
            // printed and end without waiting for the worker.
            link.reset();
            std::cout.flush();
            std::_Exit(0);
        }
        // The engine is idle between cycles: what the store has to tell is taken here.
        if (history) {
            if (std::string notice = history->takeNotice(); !notice.empty())
                std::cerr << "kelvara-cli: " << notice << std::endl;
        }
        const std::set<ToolID> shown(installed.begin(), installed.end());
        const RefreshCycle::Published published = RefreshCycle::publish(
            std::move(*read), shown, homeScreen(options, installed), {}, now, Calendar::current());
        const std::vector<UsageSnapshot>& snapshots = published.ordered;
        // A stop here ends the link between two steps of the send; the engine is idle.
        const auto status = resultUnlessStopped(link->send(snapshots), stopSignals);
        if (!status)
            return 0;
        if (options.device && status->connection && !status->connection->answered &&
            !snapshots.empty() && !toldNoAnswer) {
            // Any terminal is taken for a legacy meter; say so, once.
            std::cerr << "kelvara-cli: no meter answered on " << *options.device
                      << "; sending the legacy line" << std::endl;
            toldNoAnswer = true;
        }
        if (options.json) {
            std::cout << statusJson(*status) << std::endl;
        } else {
            // The moment the figures are of.
            std::cout << LocalTime::timeOfDay(now) << "  " << summary(published.readout) << "  ["
                      << statusText(*status) << "]" << std::endl;
        }
        if (options.once || !sleepUntilNextCycle(stopSignals))
            return 0;
    }
}

}  // namespace

void addWatch(CLI::App& app, Runner& run) {
    auto* command = app.add_subcommand(
        "watch", "Read usage and send it to the meter every 5 s, as the app does");
    auto options = std::make_shared<WatchOptions>();
    command->add_option("--home", options->home,
                        "Home folder whose tool logs are read (a tool whose variable, such as "
                        "CODEX_HOME, is set is read where it says)");
    addDeviceOption(*command, options->device);
    auto* pinned = command->add_option(
        "--pinned", options->pinned,
        "Tool the meter shows first: " + toolChoices() + " (default: the first installed tool)");
    pinned->check(toolValidator());
    auto* follow = command->add_flag("--follow", options->follows,
                                     "The meter shows the most recently active tool first");
    pinned->excludes(follow);
    command->add_flag("--once", options->once, "Run one cycle and print the meter's status");
    command->add_flag("--json", options->json, "Print the meter's status as JSON");
    command->add_flag("--no-history", options->noHistory,
                      "Count the logs alone: neither read nor write the history of usage");
    command->callback([&run, options] { run = [options] { return watch(*options); }; });
}

}  // namespace kelvara::cli
