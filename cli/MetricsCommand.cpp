#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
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
#include "MetricsText.hpp"
#include "Prices.hpp"
#include "UsageEngine.hpp"
#include "UsageSource.hpp"
#include "UsageSources.hpp"

namespace kelvara::cli {

namespace {

struct MetricsOptions {
    std::string home;
    std::string textfile;
    std::string listen;  // "127.0.0.1:9464", "[::1]:9464", or a port alone (loopback)
    bool noHistory = false;
};

// A request is a line and a few headers; anything longer is not a scrape.
constexpr std::size_t requestLimit = 8192;
// A client that sends nothing for this long is let go, so that it cannot hold the next.
constexpr int clientTimeoutSeconds = 5;

// The figures, read afresh: the engine reads only what was appended since its last call.
class Exporter {
public:
    Exporter(const MetricsOptions& options, ReadMode mode)
        : home_(options.home.empty() ? Folders::home() : std::filesystem::path(options.home)),
          engine_(UsageSources::factory(home_, UsageSources::defaultClaudeLimitsFile(), mode)) {
        std::string problem;
        prices_ = PriceTable::withOverrides(PriceTable::overrideFile(), &problem);
        if (!problem.empty())
            std::cerr << "kelvara-cli: " << problem << '\n';
        if (!options.noHistory) {
            history_ = std::make_shared<HistoryStore>(HistoryStore::defaultPath(), home_);
            engine_.setStore(history_);
        }
        labels_.machine = machineLabel();
    }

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
        engine_
            .withSources(tools,
                         [&](const std::vector<const UsageSource*>& sources) {
                             for (const UsageSource* source : sources) {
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
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    Exporter exporter(options, ReadMode::incremental);
    std::string written;
    std::error_code lastError;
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
        if (error && error != lastError) {
            std::cerr << "kelvara-cli: cannot write " << options.textfile << ": "
                      << error.message() << "; trying again every " << cycleSeconds << " s"
                      << std::endl;
        }
        lastError = error;
        if (!error)
            written = std::move(text);
    } while (sleepUntilNextCycle(stop));
    return 0;
}

struct ListenAddress {
    sockaddr_storage address{};
    socklen_t size = 0;
    bool loopback = true;
};

// "PORT", "HOST:PORT" or "[HOST6]:PORT" with a numeric host.
std::optional<ListenAddress> parseListen(const std::string& text, std::string& problem) {
    std::string host = "127.0.0.1";
    std::string port = text;
    if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
    }
    char* end = nullptr;
    const long number = std::strtol(port.c_str(), &end, 10);
    // Port 0 takes a free one, said on standard error: for tests and scripts.
    if (port.empty() || *end != '\0' || number < 0 || number > 65535) {
        problem = "not a port from 0 to 65535: '" + port + "'";
        return std::nullopt;
    }
    ListenAddress listen;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&listen.address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&listen.address);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(number));
        listen.size = sizeof(sockaddr_in);
        listen.loopback = (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(number));
        listen.size = sizeof(sockaddr_in6);
        listen.loopback = IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    } else {
        problem = "not a numeric address: '" + host + "'";
        return std::nullopt;
    }
    return listen;
}

void answer(int client, std::string_view status, std::string_view type, std::string_view body) {
    const std::string head = "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " +
                             std::string(type) + "\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    // A client that went away is no concern of the next one's.
    (void)Files::writeAll(client, head);
    (void)Files::writeAll(client, body);
}

void serve(int client, Exporter& exporter) {
    const timeval timeout{clientTimeoutSeconds, 0};
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::string request;
    char buffer[2048];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < requestLimit) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0)
            return;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    const bool get = line.rfind("GET ", 0) == 0;
    const std::size_t pathEnd = line.find(' ', 4);
    const std::string path = get && pathEnd != std::string::npos ? line.substr(4, pathEnd - 4) : "";
    if (!get) {
        answer(client, "405 Method Not Allowed", "text/plain", "Only GET is served.\n");
    } else if (path != "/metrics" && path.rfind("/metrics?", 0) != 0) {
        answer(client, "404 Not Found", "text/plain", "Kelvara's metrics are at /metrics.\n");
    } else {
        answer(client, "200 OK", "text/plain; version=0.0.4; charset=utf-8", exporter.text());
    }
}

int listenForScrapes(const MetricsOptions& options) {
    std::string problem;
    const auto address = parseListen(options.listen, problem);
    if (!address) {
        std::cerr << "kelvara-cli: --listen " << options.listen << ": " << problem << '\n';
        return 2;
    }
    const sigset_t stop = stopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    FileDescriptor signals(signalfd(-1, &stop, SFD_CLOEXEC));
    FileDescriptor server(
        ::socket(address->address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int yes = 1;
    setsockopt(server.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (!server || !signals ||
        ::bind(server.get(), reinterpret_cast<const sockaddr*>(&address->address),
               address->size) != 0 ||
        ::listen(server.get(), 16) != 0) {
        std::cerr << "kelvara-cli: cannot listen on " << options.listen << ": "
                  << std::strerror(errno) << '\n';
        return 1;
    }
    if (!address->loopback) {
        std::cerr << "kelvara-cli: listening on " << options.listen
                  << ", which other computers can reach: anyone there can read these figures\n";
    }
    Exporter exporter(options, ReadMode::incremental);
    exporter.text();  // the first read, before the first scrape has to wait for it
    sockaddr_storage bound{};
    socklen_t boundSize = sizeof bound;
    ::getsockname(server.get(), reinterpret_cast<sockaddr*>(&bound), &boundSize);
    const bool v4 = bound.ss_family == AF_INET;
    char host[INET6_ADDRSTRLEN] = "";
    const void* where = v4 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&bound)->sin_addr)
                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&bound)->sin6_addr);
    ::inet_ntop(bound.ss_family, where, host, sizeof host);
    const int port = ntohs(v4 ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                              : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    std::cerr << "kelvara-cli: serving metrics on http://" << (v4 ? "" : "[") << host
              << (v4 ? "" : "]") << ':' << port << "/metrics" << std::endl;
    for (;;) {
        pollfd waits[2] = {{server.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (waits[1].revents != 0)
            return 0;
        if (waits[0].revents & POLLIN) {
            FileDescriptor client(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (client)
                serve(client.get(), exporter);
        }
    }
}

int metrics(const MetricsOptions& options) {
    if (!options.listen.empty())
        return listenForScrapes(options);
    if (!options.textfile.empty())
        return keepTextfile(options);
    Exporter exporter(options, ReadMode::once);
    std::cout << exporter.text() << std::flush;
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
    command->callback([&run, options] { run = [options] { return metrics(*options); }; });
}

}  // namespace kelvara::cli
