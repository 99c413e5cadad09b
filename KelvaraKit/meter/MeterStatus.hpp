#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelvara {

// The protocol a meter speaks when it does not answer the greeting.
inline constexpr std::int64_t legacyProtocol = 1;
// From this protocol version on a meter receives one line per tool and shows them all (and
// its test pattern); a legacy meter gets only the home tool's line.
inline constexpr std::int64_t everyToolProtocol = 2;
constexpr bool showsEveryTool(std::int64_t protocolVersion) {
    return protocolVersion >= everyToolProtocol;
}

// What the meter link reports: connected (its port, protocol version and build) or notFound.
struct MeterStatus {
    static MeterStatus notFound(std::string reason = {}) {
        MeterStatus status;
        status.reason = std::move(reason);
        return status;
    }
    static MeterStatus connected(std::string port, std::int64_t protocolVersion, std::int64_t build,
                                 bool answered = true) {
        MeterStatus status;
        status.connection = Connection{std::move(port), protocolVersion, build, answered};
        return status;
    }

    struct Connection {
        std::string port;              // device path
        std::int64_t protocolVersion;  // as the meter announced it (legacyProtocol: none)
        std::int64_t build;            // firmware build the meter announced
        // False while nothing has answered the greeting: the device is taken for a legacy
        // meter, which may equally be any other terminal.
        bool answered = true;
        friend bool operator==(const Connection&, const Connection&) = default;
    };
    std::optional<Connection> connection;  // absent: notFound
    // With notFound: why the device last tried is not connected, in the port's own words
    // ("Could not open /dev/ttyACM0: No such file or directory"); empty when no device was
    // there to try.
    std::string reason;

    bool isConnected() const { return connection.has_value(); }
    // A connected meter that announced a protocol that shows every tool.
    bool showsEveryTool() const {
        return connection && kelvara::showsEveryTool(connection->protocolVersion);
    }

    friend bool operator==(const MeterStatus&, const MeterStatus&) = default;
};

}  // namespace kelvara
