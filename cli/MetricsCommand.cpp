/*
 * Gives out the usage figures as Prometheus text in one of three ways: once on standard output, in
 * a file kept up to date, or to clients that scrape them. metrics() picks the way, and each of
 * them gets its text from Exporter::text(). The two lasting ways block SIGINT and SIGTERM before
 * they create the Exporter, since a thread inherits the signal mask of the one that starts it. The
 * signals then stay pending until the loop collects them, with sigtimedwait for the file and a
 * signalfd for the server.
 */
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Clock.hpp"
#include "Commands.hpp"
#include "Cycles.hpp"
#include "FileDescriptor.hpp"
#include "Files.hpp"
#include "Folders.hpp"
#include "HistoryStore.hpp"
#include "MachineLabel.hpp"
#include "MetricsText.hpp"
#include "Prices.hpp"
#include "ScrapeServer.hpp"
#include "UsageEngine.hpp"
#include "UsageSource.hpp"
#include "UsageSources.hpp"

namespace kelvara::cli {

namespace {

// An empty string means that the option was not given. The command line refuses `textfile` and
// `listen` together.
struct MetricsOptions {
    std::string home;
    std::string textfile;
    std::string listen;  // "127.0.0.1:9464", "[::1]:9464", or a port alone (loopback)
    bool noHistory = false;
};

// The figures, read afresh: the engine reads only what was appended since its last call.
class Exporter {
public:
    // engine_ is built from home_, so home_ must stay declared before it. A problem with the price
    // overrides is printed and does not stop the export.
    Exporter(const MetricsOptions& options, ReadMode mode)
        : home_(options.home.empty() ? Folders::home() : std::filesystem::path(options.home)),
          engine_(UsageSources::factory(home_, UsageSources::defaultClaudeLimitsFile(), mode)) {
        std::string problem;
        prices_ = PriceTable::withOverrides(PriceTable::overrideFile(), &problem);
        if (!problem.empty())
            std::cerr << "kelvara-cli: " << problem << '\n';
        if (!options.noHistory) {
            // Shared with the engine; the Exporter keeps its own pointer to fetch the store's
            // notices after each read.
            history_ = std::make_shared<HistoryStore>(HistoryStore::defaultPath(), home_);
            engine_.setStore(history_);
        }
        labels_.machine = machineLabel();
    }

    // Takes the snapshots first, then sorts the entries of the same tools by model and joins both
    // by tool. Each step waits for the engine's future, so a call blocks until the read is done.
    std::string text() {
        const std::vector<ToolID> installed = engine_.installedTools();
        const std::set<ToolID> tools(installed.begin(), installed.end());
        const std::vector<UsageSnapshot> snapshots = engine_.snapshots(tools, wallClockNow()).get();
        if (history_) {
            if (std::string notice = history_->takeNotice(); !notice.empty())
                std::cerr << "kelvara-cli: " << notice << '\n';
        }
        std::vector<ToolMetrics> metrics;
        for (const UsageSnapshot& snapshot : snapshots)
            metrics.push_back({snapshot, {}});
        // The function passed in refers to `metrics` and to members of this object; the get() at
        // the end holds this call until it has run, and `metrics` is complete when it is turned
        // into text.
        engine_
            .withSources(tools,
                         [&](const std::vector<const UsageSource*>& sources) {
                             for (const UsageSource* source : sources) {
                                 // A new Breakdown for each source keeps the rows of one tool
                                 // apart from those of the next.
                                 Breakdown breakdown(BreakdownBy::model, Calendar::utc(), prices_);
                                 breakdown.add(source->tool(), source->entries());
                                 for (ToolMetrics& tool : metrics) {
                                     if (tool.snapshot.tool == source->tool())
                                         tool.byModel = breakdown.rows();
                                 }
                             }
                         })
            .get();
        return metricsText(metrics, labels_);
    }

private:
    std::filesystem::path home_;
    UsageEngine engine_;
    PriceTable prices_ = PriceTable::pinned();
    std::shared_ptr<HistoryStore> history_;
    MetricsLabels labels_;
};

sigset_t stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

int keepTextfile(const MetricsOptions& options) {
    const sigset_t stop = stopSignals();
    // sigtimedwait needs these signals blocked. One that arrives during a read or a write stays
    // pending and ends the loop at the next wait, so a write under way is not cut off by it.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    Exporter exporter(options, ReadMode::incremental);
    std::string written;
    std::error_code lastError;
    // `continue` in a do-while loop jumps to the condition, so a pass with unchanged text still
    // waits for the next cycle instead of spinning.
    do {
        std::string text = exporter.text();
        // Only on change: the collector reads the file at each scrape, and an unchanged file
        // needs no writing.
        if (text == written && !lastError)
            continue;
        // Readable by others (less the umask): the collector usually runs as a user of its
        // own, and the figures are the ones a scrape would serve anyway.
        const std::error_code error =
            Files::replace(options.textfile, text, Files::ReplaceOptions{.mode = 0644});
        // A lasting error is printed once and not at every cycle. A success clears lastError, so
        // the same error is printed again if it comes back later.
        if (error && error != lastError) {
            std::cerr << "kelvara-cli: cannot write " << options.textfile << ": "
                      << error.message() << "; trying again every " << cycleSeconds << " s"
                      << std::endl;
        }
        lastError = error;
        // Remembered after a successful write alone; after a failure lastError makes the next pass
        // write even if the text is the same.
        if (!error)
            written = std::move(text);
    } while (sleepUntilNextCycle(stop));
    return 0;
}

// Returns 2 for an address that does not parse, as for other usage errors, 1 when listening or
// polling fails, and 0 after a stop signal.
int listenForScrapes(const MetricsOptions& options) {
    std::string problem;
    if (!ListenAddress::parse(options.listen, problem)) {
        std::cerr << "kelvara-cli: --listen " << options.listen << ": " << problem << '\n';
        return 2;
    }
    const sigset_t stop = stopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // Makes the blocked signals readable from a descriptor, so that one poll() can wait for a
    // client and for a stop together.
    FileDescriptor signals(signalfd(-1, &stop, SFD_CLOEXEC));
    const auto server = ScrapeResponder::open(options.listen, problem);
    if (!server || !signals) {
        std::cerr << "kelvara-cli: cannot listen on " << options.listen << ": "
                  << (server ? std::strerror(errno) : problem) << '\n';
        return 1;
    }
    if (!server->loopback()) {
        std::cerr << "kelvara-cli: listening on " << options.listen
                  << ", which other computers can reach: anyone there can read these figures\n";
    }
    Exporter exporter(options, ReadMode::incremental);
    exporter.text();  // the first read, before the first scrape has to wait for it
    std::cerr << "kelvara-cli: serving metrics on " << server->url() << std::endl;
    for (;;) {
        pollfd waits[2] = {{server->descriptor(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        // Looked at before the server's descriptor: when a client and a stop signal are both
        // waiting, the stop wins.
        if (waits[1].revents != 0)
            return 0;
        // A stop signal while a client is served ends the serving at once.
        if (waits[0].revents & POLLIN)
            server->answerOne([&exporter] { return exporter.text(); }, signals.get());
    }
}

int metrics(const MetricsOptions& options) {
    if (!options.listen.empty())
        return listenForScrapes(options);
    if (!options.textfile.empty())
        return keepTextfile(options);
    Exporter exporter(options, ReadMode::once);
    std::cout << exporter.text() << std::flush;
    // The flush above forces the output out, so a failed write, to a full disk for instance, shows
    // in the stream's state and in the exit code.
    return std::cout ? 0 : 1;
}

}  // namespace

void addMetrics(CLI::App& app, Runner& run) {
    auto options = std::make_shared<MetricsOptions>();
    auto* command = app.add_subcommand(
        "metrics", "Print the figures as Prometheus metrics, keep a textfile of them up to date, "
                   "or serve them for scraping");
    command->add_option("--home", options->home,
                        "Read the logs below this folder instead of the home folder");
    auto* textfile = command->add_option(
        "--textfile", options->textfile,
        "Keep this file up to date (every 5 s, only on change) for node_exporter's textfile "
        "collector; the name should end in .prom");
    command
        ->add_option("--listen", options->listen,
                     "Serve /metrics at this address: PORT (on 127.0.0.1), 127.0.0.1:PORT or "
                     "[::1]:PORT; another address is reachable from other computers")
        ->excludes(textfile);
    command->add_flag("--no-history", options->noHistory,
                      "Count the logs alone: neither read nor write the history of usage");
    // Parsing stores the action and does not run it. Both lambdas copy the shared pointer, which
    // keeps the options alive after this function has returned.
    command->callback([&run, options] { run = [options] { return metrics(*options); }; });
}

}  // namespace kelvara::cli
