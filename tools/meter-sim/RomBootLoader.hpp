#pragma once

#include <chrono>
#include <ostream>

#include "BootLoaderMode.hpp"
#include "SerialLineChip.hpp"

namespace kelvara {

// The chip's ROM boot loader inside the simulated meter: the simulated ROM on a line
// without modem-control lines, with a short account of its work on `display`.
class RomBootLoader final : public BootLoaderMode {
public:
    RomBootLoader(SimulatedRom::Faults faults, std::ostream& display);

    Bytes enter() override;
    Bytes input(const Bytes& bytes) override;
    bool isActive() const override { return chip_.isListening(); }
    std::optional<std::int64_t> firmwareBuild() const override { return chip_.flashedBuild(); }
    Bytes takeApplicationBytes() override;

private:
    void describe(const Bytes& request);

    SerialLineChip chip_;
    std::ostream& display_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::size_t described_ = 0;
    int resets_ = 0;
    Bytes applicationBytes_;
};

}  // namespace kelvara
