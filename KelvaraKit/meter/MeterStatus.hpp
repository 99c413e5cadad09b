#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelvara {

// What the meter link reports: connected(port:firmware:build:) or notFound.
struct MeterStatus {
    static MeterStatus notFound() { return {}; }
    static MeterStatus connected(std::string port, std::int64_t firmware, std::int64_t build) {
        MeterStatus status;
        status.connection = Connection{std::move(port), firmware, build};
        return status;
    }

    struct Connection {
        std::string port;       // device path
        std::int64_t firmware;  // protocol version the meter announced
        std::int64_t build;     // firmware build the meter announced
        friend bool operator==(const Connection&, const Connection&) = default;
    };
    std::optional<Connection> connection;  // absent: notFound

    bool isConnected() const { return connection.has_value(); }
    // A version 2 meter receives one line per tool; a legacy one only the home tool.
    bool showsAllTools() const { return showsEveryTool(); }
    bool showsEveryTool() const { return connection && connection->firmware >= 2; }
    std::optional<std::int64_t> build() const {
        return connection ? std::optional(connection->build) : std::nullopt;
    }

    friend bool operator==(const MeterStatus&, const MeterStatus&) = default;
};

}  // namespace kelvara
