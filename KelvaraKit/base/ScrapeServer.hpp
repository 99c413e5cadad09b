#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "FileDescriptor.hpp"

namespace kelvara {

// Where scrapes are served: "PORT" (on 127.0.0.1), "HOST:PORT" or "[HOST6]:PORT" with a
// numeric host. Port 0 takes a free one.
struct ListenAddress {
    sockaddr_storage address{};
    socklen_t size = 0;
    bool loopback = true;

    // Nothing, with `problem` saying why, when `text` is none of those.
    static std::optional<ListenAddress> parse(const std::string& text, std::string& problem);
};

// A listening socket that answers HTTP scrapes, one client at a time: GET /metrics (a query
// allowed) gets the text, another path 404, another method 405. A request is a line and a
// few headers, so one longer than 8 KiB is not read on; a client that neither sends nor
// reads for 5 s is let go, so that it cannot hold the next. Used by one thread at a time.
class ScrapeResponder {
public:
    // Binds and listens at `address`; nothing, with `problem` saying why, when the address is
    // not one or the system refuses it (the port taken, the address not this computer's).
    static std::optional<ScrapeResponder> open(const std::string& address, std::string& problem);

    // The listening socket, for a poll of the caller's.
    int descriptor() const { return socket_.get(); }
    // False when other computers can reach the address.
    bool loopback() const { return loopback_; }
    // Where the figures are, with the port really bound: "http://127.0.0.1:9464/metrics".
    std::string url() const;

    // Accepts a waiting client, if any, and answers it; `body` is asked only for a scrape.
    // While the client is served, `stop` (a descriptor, -1 for none) turning readable gives
    // it up at once.
    void answerOne(const std::function<std::string()>& body, int stop = -1) const;

private:
    ScrapeResponder(FileDescriptor socket, bool loopback)
        : socket_(std::move(socket)), loopback_(loopback) {}

    FileDescriptor socket_;
    bool loopback_ = true;
};

// A responder on a thread of its own, serving the last text it was given. The thread only
// reads the text under its lock: whoever makes the figures hands them over with setText and
// is never called back.
class ScrapeServer {
public:
    // Listening when it returns; nothing, with `problem` saying why, when it cannot.
    static std::unique_ptr<ScrapeServer> start(const std::string& address, std::string& problem);
    // The port is closed when this returns: a client being served is given up.
    ~ScrapeServer();
    ScrapeServer(const ScrapeServer&) = delete;
    ScrapeServer& operator=(const ScrapeServer&) = delete;

    // The text every scrape gets from now on; from any thread.
    void setText(std::string text);
    std::string url() const { return responder_.url(); }
    bool loopback() const { return responder_.loopback(); }

private:
    ScrapeServer(ScrapeResponder responder, FileDescriptor stop);
    void run();

    ScrapeResponder responder_;
    FileDescriptor stop_;  // an eventfd, written once to end the thread
    std::mutex mutex_;
    std::string text_;
    std::thread thread_;
};

}  // namespace kelvara
