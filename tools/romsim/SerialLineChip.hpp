#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "FlashTransport.hpp"
#include "SimulatedRom.hpp"

namespace kelvara {

// The meter's chip behind a line without modem-control lines, such as a pseudo-terminal.
// Nothing can reset the chip there, so the line itself decides: a SLIP frame arriving
// while the application runs starts the boot loader; a frame arriving after a silence as
// long as the host's reset sequence counts as another reset into the boot loader; and
// text outside a frame (the host's greeting) starts the application again.
class SerialLineChip {
public:
    // Host silence before a frame that counts as a reset: the host's reset sequence
    // pauses 0.5 s, while its requests follow each other within 0.15 s.
    static constexpr double resetSilence = 0.3;

    SerialLineChip();
    explicit SerialLineChip(SimulatedRom::Faults faults);

    struct Output {
        Bytes reply;       // what the boot loader sends back
        std::string text;  // what reaches the application, in arrival order
    };
    // Bytes from the host, arriving at `now` (seconds on any steady clock).
    Output input(const Bytes& bytes, double now);

    bool inBootLoader() const { return rom_.mode() == SimulatedRom::Mode::bootLoader; }
    // The build number of the last image that was written and verified, once there is one.
    std::optional<std::int64_t> flashedBuild() const { return flashedBuild_; }
    const SimulatedRom& rom() const { return rom_; }

private:
    void startBootLoader(Output& output);
    void startApplication();

    SimulatedRom rom_;
    bool inFrame_ = false;
    std::size_t frameLength_ = 0;
    std::optional<double> lastInput_;
    std::optional<std::int64_t> flashedBuild_;
};

}  // namespace kelvara
