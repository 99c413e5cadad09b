#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "BootLoaderMode.hpp"

namespace kelvara {

// How the simulated meter behaves on the line protocol.
struct MeterOptions {
    std::int64_t version = 2;  // protocol version it announces
    std::int64_t build = 1;    // firmware build it announces
    bool isSilent = false;     // firmware too old to answer the greeting at all
};

// The meter's side of the line protocol, free of any device: bytes from the host in,
// answer bytes out, and a readable account of what arrived on `display`.
class MeterSimulator {
public:
    // A line longer than this is dropped rather than buffered without end.
    static constexpr std::size_t maximumLine = 16 * 1024;

    MeterSimulator(MeterOptions options, std::ostream& display, BootLoaderFactory bootLoader = {});

    // Bytes from the host; returns what the meter (or its boot loader) sends back.
    Bytes input(const Bytes& bytes);

    int usageLines() const { return usageLines_; }
    const MeterOptions& options() const { return options_; }

private:
    Bytes lineInput(const Bytes& bytes, bool mayHandOver);
    Bytes toBootLoader(const Bytes& bytes, std::size_t from);
    void takeLine(std::string line, Bytes& answer);
    void showUsage(std::string_view line);

    MeterOptions options_;
    std::ostream& display_;
    BootLoaderFactory makeBootLoader_;
    std::unique_ptr<BootLoaderMode> bootLoader_;
    std::string pending_;
    bool isDroppingLine_ = false;
    int usageLines_ = 0;
};

}  // namespace kelvara
