/*
 * Finds out within a time limit whether the session bus really answers, by speaking the start of
 * the D-Bus protocol over a plain socket. The address is split into entries, and the first one
 * that accepts a connection decides the outcome: authentication, then a Hello call, then a wait
 * for bytes back. Sockets are non-blocking and every wait goes through one poll helper with a
 * shared deadline, so a silent bus cannot hang the caller. When the bus turns out mute, the
 * address in the environment is replaced, so this has to happen before anything in the process
 * connects to the bus.
 */
#include "SessionBusProbe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "FileDescriptor.hpp"
#include "Folders.hpp"

namespace kelvara::SessionBusProbe {

namespace {

using Clock = std::chrono::steady_clock;

// A D-Bus address value with its %XX escapes undone.
std::string unescaped(std::string_view value) {
    // "a%20b" becomes "a b". An escape cut short by the end of the value, as in "a%2", is copied
    // as it stands.
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size()) {
            out += static_cast<char>(
                std::strtol(std::string(value.substr(i + 1, 2)).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

// The socket address of one "unix:key=value,..." entry; none for other transports.
std::optional<sockaddr_un> socketOf(std::string_view entry, socklen_t& length) {
    if (!entry.starts_with("unix:"))
        return std::nullopt;
    entry.remove_prefix(5);
    // The first path or abstract key decides, and other keys are passed over. Splitting comes
    // before unescaping, so an escaped comma (%2C) inside a name does not end the pair.
    while (!entry.empty()) {
        const std::size_t comma = entry.find(',');
        const std::string_view pair = entry.substr(0, comma);
        entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view key = pair.substr(0, equals);
        const bool abstract = key == "abstract";
        if (key != "path" && !abstract)
            continue;
        const std::string name = unescaped(pair.substr(equals + 1));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // An abstract name starts after a leading zero byte, which the zeroed struct already
        // holds.
        const std::size_t offset = abstract ? 1 : 0;
        // The strict bound leaves room for the zero byte that ends a path.
        if (name.empty() || name.size() + offset >= sizeof address.sun_path)
            return std::nullopt;
        std::memcpy(address.sun_path + offset, name.data(), name.size());
        // The length counts a path's final zero byte, but an abstract name has none: there a
        // further byte would be part of the name and select another socket.
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() +
                                        (abstract ? 0 : 1));
        return address;
    }
    return std::nullopt;
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        // Worked out anew on each round, so interrupted polls do not extend the deadline. The cast
        // drops fractions, so less than a millisecond left counts as expired.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        // A hang-up or error also counts as ready: the caller's next send or recv then reports it.
        if (ready > 0)
            return (entry.revents & (events | POLLHUP | POLLERR)) != 0;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// Copes with partial writes by dropping what was sent and going on with the rest. MSG_NOSIGNAL
// turns a closed peer into an error return; otherwise SIGPIPE could end the program.
bool sendAll(int fd, std::string_view bytes, Clock::time_point deadline) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(fd, POLLOUT, deadline))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// Reads what arrives until `complete` says it is enough; false on a timeout or a close.
template <typename Complete>
bool receive(int fd, std::string& into, Clock::time_point deadline, Complete complete) {
    char buffer[512];
    // The test comes before the first read, so leftover text in `into` could satisfy it at once.
    // More bytes than needed may arrive, and they are kept.
    while (!complete(into)) {
        if (!waitFor(fd, POLLIN, deadline))
            return false;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
            return false;
        if (got > 0)
            into.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

// Alignment counts from the start of this string, so a part built separately must later land on an
// offset that is a multiple of its alignment.
void pad(std::string& message, std::size_t alignment) {
    while (message.size() % alignment != 0)
        message += '\0';
}

void appendWord(std::string& message, std::uint32_t value) {
    pad(message, 4);
    // Shifting gives the same bytes on any host: 110 is written as 6E 00 00 00.
    for (int i = 0; i < 4; ++i)  // little-endian, as the first byte says
        message += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// One header field: its code, a variant of signature `type` ("o" or "s") holding `text`.
void appendField(std::string& message, char code, char type, std::string_view text) {
    // Code, signature length, type and zero byte make four bytes, so the length word that follows
    // is already aligned. That length leaves out the final zero byte.
    pad(message, 8);
    message += code;
    message += '\1';
    message += type;
    message += '\0';
    appendWord(message, static_cast<std::uint32_t>(text.size()));
    message += text;
    message += '\0';
}

// org.freedesktop.DBus.Hello, the first call every client makes after authenticating.
std::string helloMessage() {
    std::string message = {'l', '\1', '\0', '\1'};  // little-endian method call, version 1
    appendWord(message, 0);                         // no body
    appendWord(message, 1);                         // serial
    std::string fields;
    appendField(fields, 1, 'o', "/org/freedesktop/DBus");
    appendField(fields, 6, 's', "org.freedesktop.DBus");
    appendField(fields, 2, 's', "org.freedesktop.DBus");
    appendField(fields, 3, 's', "Hello");
    // The fields take 110 bytes, without the padding after the last one. With the 16 bytes before
    // them that makes 126, padded to 128 because the header must end on a multiple of 8.
    appendWord(message, static_cast<std::uint32_t>(fields.size()));
    message += fields;  // starts at 16, a multiple of 8 as the fields' alignment needs
    pad(message, 8);
    return message;
}

}  // namespace

std::optional<std::string> sessionAddress() {
    // A variable that is set but empty counts as unset and falls through to the runtime folder's
    // socket.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return std::string(address);
    if (const auto runtime = Folders::runtimeFolder()) {
        const std::string socket = *runtime / "bus";
        struct stat info {};
        if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
            return "unix:path=" + socket;
    }
    return std::nullopt;
}

Outcome probe(const std::string& address, std::chrono::milliseconds patience) {
    // One deadline for all entries together, so a long address list does not multiply the wait.
    const auto deadline = Clock::now() + patience;
    std::string_view entries = address;
    bool sawSocket = false;
    while (!entries.empty()) {
        const std::size_t semicolon = entries.find(';');
        const std::string_view entry = entries.substr(0, semicolon);
        entries = semicolon == std::string_view::npos ? std::string_view()
                                                      : entries.substr(semicolon + 1);
        socklen_t length = 0;
        const auto socketAddress = socketOf(entry, length);
        if (!socketAddress)
            continue;
        sawSocket = true;
        // Non-blocking, since a blocking connect or read could wait past the deadline.
        FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd.get() < 0)
            return Outcome::unreachable;
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*socketAddress), length) != 0) {
            if (errno != EINPROGRESS && errno != EAGAIN)
                continue;  // as the bus library does: the next address
            if (!waitFor(fd.get(), POLLOUT, deadline))
                return Outcome::mute;
            // Being writable does not mean the connection succeeded; SO_ERROR holds the result of
            // the attempt.
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0)
                continue;
        }
        // The credentials byte, then EXTERNAL with our user id in hex.
        const std::string uid = std::to_string(::getuid());
        // Each decimal digit is encoded as its character code, so user 1000 becomes "31303030".
        std::string hex;
        for (char digit : uid) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(digit));
            hex += pair;
        }
        std::string reply;
        // The zero byte is built separately because a literal beginning with one would be read as
        // an empty string.
        if (!sendAll(fd.get(), std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n", deadline) ||
            !receive(fd.get(), reply, deadline,
                     [](const std::string& got) { return got.find("\r\n") != std::string::npos; }))
            return Outcome::mute;
        if (!reply.starts_with("OK "))
            return Outcome::mute;  // refused: Qt would not get further either
        if (!sendAll(fd.get(), "BEGIN\r\n" + helloMessage(), deadline))
            return Outcome::mute;
        // Without this the "OK" line, itself longer than 16 bytes with its server id, would pass
        // for the answer to Hello.
        reply.clear();
        // Any whole message header back (the reply, or an error) is an answer.
        if (!receive(fd.get(), reply, deadline,
                     [](const std::string& got) { return got.size() >= 16; }))
            return Outcome::mute;
        return Outcome::answered;
    }
    // Reached when no entry accepted a connection; notProbed means that none named a usable unix
    // socket.
    return sawSocket ? Outcome::unreachable : Outcome::notProbed;
}

bool setAsideIfMute(std::chrono::milliseconds patience) {
    const auto address = sessionAddress();
    // Only a mute bus is set aside. An unreachable one already fails quickly, and an unprobed one
    // may still work.
    if (!address || probe(*address, patience) != Outcome::mute)
        return false;
    // A transport no bus library knows: every connection attempt fails at once.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    std::fprintf(stderr,
                 "kelvara: the session bus did not answer within %lld ms; going on without it "
                 "(no notifications through it, the tray only if the desktop has another)\n",
                 static_cast<long long>(patience.count()));
    return true;
}

}  // namespace kelvara::SessionBusProbe
