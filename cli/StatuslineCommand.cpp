#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ClaudeLimits.hpp"
#include "Clock.hpp"
#include "Commands.hpp"
#include "Files.hpp"
#include "LocalTime.hpp"
#include "Subprocess.hpp"
#include "UsageRules.hpp"

namespace kelvara::cli {

namespace {

// Claude Code redraws its status line on every change: the whole run must stay short, and
// a chained command that hangs must not hold the screen.
constexpr auto inputPatience = std::chrono::seconds(2);
constexpr auto chainPatience = std::chrono::milliseconds(2000);
// The most of a chained command's output that is passed on; the rest is read and dropped.
constexpr std::size_t chainOutputLimit = 1 << 20;

using Clock = std::chrono::steady_clock;

struct StatuslineOptions {
    std::vector<std::string> chain;
    bool asUsed = false;  // limits as the share used rather than the share left
};

int millisecondsUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
}

// Standard input up to one byte past the limit, or what arrived before the deadline.
std::string readInput() {
    std::string input;
    const auto deadline = Clock::now() + inputPatience;
    char buffer[16384];
    while (input.size() <= ClaudeLimits::inputLimit) {
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        int ready = ::poll(&fd, 1, millisecondsUntil(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        const std::size_t room = ClaudeLimits::inputLimit + 1 - input.size();
        ssize_t got = ::read(STDIN_FILENO, buffer, std::min(room, sizeof buffer));
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            break;
        input.append(buffer, static_cast<std::size_t>(got));
    }
    return input;
}

// "63% left" or, as used, "37% used": the one wording every face uses.
std::string percentText(double used, bool asUsed) {
    const std::int64_t rounded = UsageRules::percent(used);
    return asUsed ? std::to_string(rounded) + "% used" : std::to_string(100 - rounded) + "% left";
}

// "5h 63% left · resets 18:40 · 7d 88% left" (a reset after midnight: "Tue 01:10"); empty when
// the input reported no limits.
std::string ownLine(const std::optional<ClaudeLimits::Observation>& observation, double now,
                    bool asUsed) {
    if (!observation)
        return {};
    std::string line;
    if (const auto& window = observation->fiveHour) {
        line = "5h " + percentText(window->usedPercent, asUsed);
        if (std::string at = LocalTime::moment(window->resetsAt, now); !at.empty())
            line += " · resets " + at;
    }
    if (const auto& window = observation->sevenDay)
        line += (line.empty() ? "7d " : " · 7d ") + percentText(window->usedPercent, asUsed);
    return line;
}

int statusline(const StatuslineOptions& options) {
    // A reader of our output that goes away must not end us with a signal.
    ::signal(SIGPIPE, SIG_IGN);
    const std::string input = readInput();
    const double now = wallClockNow();
    std::optional<ClaudeLimits::Observation> observation;
    if (input.size() <= ClaudeLimits::inputLimit)
        observation = ClaudeLimits::fromStatusLine(input, now);
    if (observation)
        ClaudeLimits::record(ClaudeLimits::defaultPath(), *observation);

    if (!options.chain.empty()) {
        // The chained command gets the input as it came, up to the bound.
        std::string_view passed(input);
        if (passed.size() > ClaudeLimits::inputLimit)
            passed = passed.substr(0, ClaudeLimits::inputLimit);
        const Subprocess::Result chained =
            Subprocess::run(options.chain, passed, chainPatience, chainOutputLimit);
        if (chained.started) {
            Files::writeAll(STDOUT_FILENO, chained.output);
            return 0;
        }
        // A command that cannot be run leaves our own line, so the status line still says
        // something.
    }
    std::string line = ownLine(observation, now, options.asUsed);
    if (!line.empty())
        Files::writeAll(STDOUT_FILENO, line + "\n");
    return 0;
}

}  // namespace

void addStatusline(CLI::App& app, Runner& run) {
    auto options = std::make_shared<StatuslineOptions>();
    auto* command = app.add_subcommand(
        "statusline",
        "Claude Code's status-line command: records the limits it shows (read from standard "
        "input) for Kelvara and prints them, or passes the input on to your own command");
    command->add_flag("--used", options->asUsed,
                      "Limits as the share used (\"5h 37% used\") rather than left");
    command->add_option("command", options->chain,
                        "After --: your own status-line command and its arguments, whose "
                        "output is printed instead");
    command->callback([&run, options] { run = [options] { return statusline(*options); }; });
}

}  // namespace kelvara::cli
