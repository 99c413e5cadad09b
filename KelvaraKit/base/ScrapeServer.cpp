/*
 * Serves a text over HTTP, one client at a time. An address is parsed and bound to a listening
 * socket; each accepted client then has one request read and answered before its connection is
 * closed. The server runs this on a thread of its own that polls the socket and an eventfd, and
 * its destructor writes to the eventfd, which ends the outer poll as well as a wait on a client.
 * The text is shared between its setter and that thread under a mutex.
 */
#include "ScrapeServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kelvara {

namespace {

// A request is a line and a few headers; anything longer is not a scrape.
constexpr std::size_t requestLimit = 8192;
// A client that neither sends nor reads for this long is let go.
constexpr int clientTimeoutMilliseconds = 5000;

// Waits until `client` is ready for `events`; false on timeout, on an error or when `stop`
// turned readable.
bool waitFor(int client, short events, int stop) {
    pollfd waits[2] = {{client, events, 0}, {stop, POLLIN, 0}};
    for (;;) {
        // A negative `stop` means there is nothing to stop for, so only the client's entry is
        // polled.
        const int ready = ::poll(waits, stop >= 0 ? 2 : 1, clientTimeoutMilliseconds);
        if (ready < 0 && errno == EINTR)
            continue;
        // `stop` wins over a client that is ready at the same moment.
        if (ready <= 0 || (stop >= 0 && waits[1].revents != 0))
            return false;
        // A hang-up counts as ready, so that the caller's next recv or send finds out what
        // happened.
        return (waits[0].revents & (events | POLLHUP | POLLERR)) != 0;
    }
}

// All of `data`, or as much as a client that went away or stalled took: it is no concern of
// the next one's. MSG_NOSIGNAL, because a process serving scrapes must not die of SIGPIPE.
void sendAll(int client, std::string_view data, int stop) {
    while (!data.empty()) {
        const ssize_t sent = ::send(client, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            data.remove_prefix(static_cast<std::size_t>(sent));
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The send buffer is full, so this waits for room instead of spinning on send.
            if (!waitFor(client, POLLOUT, stop))
                return;
        } else {
            return;
        }
    }
}

void answer(int client, std::string_view status, std::string_view type, std::string_view body,
            int stop) {
    // The length is in bytes, as HTTP counts it, and the close header tells the client not to send
    // a second request here.
    const std::string head =
        "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    sendAll(client, head, stop);
    sendAll(client, body, stop);
}

}  // namespace

std::optional<ListenAddress> ListenAddress::parse(const std::string& text, std::string& problem) {
    // A text without a colon is a port alone, so "9100" listens on the local host only.
    std::string host = "127.0.0.1";
    std::string port = text;
    // The last colon splits off the port: "[::1]:9100" gives "[::1]" and "9100". The brackets then
    // come off, as inet_pton does not take them.
    if (const auto colon = text.rfind(':'); colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
    }
    char* end = nullptr;
    const long number = std::strtol(port.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so "91x" is refused by what is left at
    // `end`. An empty port would leave nothing there and read as 0, hence its own test.
    if (port.empty() || *end != '\0' || number < 0 || number > 65535) {
        problem = "not a port from 0 to 65535: '" + port + "'";
        return std::nullopt;
    }
    ListenAddress listen;
    // Both pointers view the same storage; family, port and size are filled in once inet_pton has
    // accepted the host.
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

std::optional<ScrapeResponder> ScrapeResponder::open(const std::string& address,
                                                     std::string& problem) {
    const auto listen = ListenAddress::parse(address, problem);
    if (!listen)
        return std::nullopt;
    // Non-blocking: a client that goes between the poll and the accept must not hold it.
    FileDescriptor socket(
        ::socket(listen->address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int yes = 1;
    // SO_REUSEADDR must be set before bind to have an effect; it lets a restarted program take its
    // port while old connections linger. The chain stops at the first failure, so errno belongs to
    // that step.
    if (!socket || ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&listen->address), listen->size) !=
            0 ||
        ::listen(socket.get(), 16) != 0) {
        problem = std::strerror(errno);
        return std::nullopt;
    }
    return ScrapeResponder(std::move(socket), listen->loopback);
}

std::string ScrapeResponder::url() const {
    // Asks the socket and not the address given, since with port 0 the system picks the real one.
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&bound), &size);
    const bool v4 = bound.ss_family == AF_INET;
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&bound);
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&bound);
    char host[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(
        bound.ss_family,
        v4 ? static_cast<const void*>(&in4->sin_addr) : static_cast<const void*>(&in6->sin6_addr),
        host, sizeof host);
    const int port = ntohs(v4 ? in4->sin_port : in6->sin6_port);
    // An IPv6 host goes in brackets, or its colons would run into the one before the port.
    return std::string("http://") + (v4 ? "" : "[") + host + (v4 ? "" : "]") + ':' +
           std::to_string(port) + "/metrics";
}

void ScrapeResponder::answerOne(const std::function<std::string()>& body, int stop) const {
    // Non-blocking, so that every wait is a poll that the timeout and `stop` can end.
    FileDescriptor client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    // The client may have gone since the poll, which leaves nothing to answer.
    if (!client)
        return;
    std::string request;
    char buffer[2048];
    // A blank line ends the headers. The search covers all the text so far, so an end split
    // between two reads is found. At the limit the loop ends too, and the request line is judged
    // from what has come.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < requestLimit) {
        const ssize_t got = ::recv(client.get(), buffer, sizeof buffer, 0);
        if (got > 0) {
            request.append(buffer, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(client.get(), POLLIN, stop))
                return;
        } else {
            // The client closed before its request was complete, or the read failed.
            return;
        }
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    // A search from position 0 backwards can match only at the start, so this tests a prefix.
    const bool get = line.rfind("GET ", 0) == 0;
    const std::size_t pathEnd = line.find(' ', 4);
    // In "GET /metrics HTTP/1.1" the second space is at 12, so this takes 8 characters from 4,
    // "/metrics". Without a second space the path is empty and gets the 404.
    const std::string path = get && pathEnd != std::string::npos ? line.substr(4, pathEnd - 4) : "";
    if (!get) {
        answer(client.get(), "405 Method Not Allowed", "text/plain", "Only GET is served.\n", stop);
    } else if (path != "/metrics" && path.rfind("/metrics?", 0) != 0) {
        answer(client.get(), "404 Not Found", "text/plain", "Kelvara's metrics are at /metrics.\n",
               stop);
    } else {
        answer(client.get(), "200 OK", "text/plain; version=0.0.4; charset=utf-8", body(), stop);
    }
}

std::unique_ptr<ScrapeServer> ScrapeServer::start(const std::string& address,
                                                  std::string& problem) {
    auto responder = ScrapeResponder::open(address, problem);
    if (!responder)
        return nullptr;
    FileDescriptor stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop) {
        problem = std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<ScrapeServer>(new ScrapeServer(std::move(*responder), std::move(stop)));
}

// The new thread uses responder_, stop_, mutex_ and text_ at once, so thread_ has to be declared
// after them: members are built in the order of their declarations, not of this list.
ScrapeServer::ScrapeServer(ScrapeResponder responder, FileDescriptor stop)
    : responder_(std::move(responder)), stop_(std::move(stop)), thread_([this] { run(); }) {}

ScrapeServer::~ScrapeServer() {
    const std::uint64_t one = 1;
    // An eventfd write of 1 does not fail short of an overflow it cannot reach here.
    (void)!::write(stop_.get(), &one, sizeof one);
    // Waits for run() to return before the members it uses are destroyed.
    thread_.join();
}

void ScrapeServer::setText(std::string text) {
    const std::lock_guard lock(mutex_);
    text_ = std::move(text);
}

void ScrapeServer::run() {
    // Copies the text under the lock, so that sending to a slow client does not hold up setText().
    const auto text = [this] {
        const std::lock_guard lock(mutex_);
        return text_;
    };
    for (;;) {
        // Built anew each round, so that after an interrupted poll both revents are 0 and the loop
        // just polls again.
        pollfd waits[2] = {{responder_.descriptor(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR)
            return;
        if (waits[1].revents != 0)
            return;
        if (waits[0].revents & POLLIN)
            responder_.answerOne(text, stop_.get());
    }
}

}  // namespace kelvara
