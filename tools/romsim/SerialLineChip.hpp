#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "FlashTransport.hpp"
#include "SimulatedRom.hpp"

namespace kelvara {

// The meter's chip behind a line without modem-control lines, such as a pseudo-terminal.
// Nothing can reset the chip there, so the line itself decides: the start of a boot-loader
// request (0xC0, the request direction and a command the ROM knows) arriving while the
// application runs starts the boot loader; a sync request arriving after a silence as long
// as the host's reset sequence counts as another reset into the boot loader (other requests
// after a silence continue the session: the host was only held up); and text outside
// a frame (the host's greeting) starts the application again. Anything else, a stray 0xC0
// included, is the application's input.
class SerialLineChip {
public:
    // Host silence before a frame that counts as a reset: the host's reset sequence
    // pauses 0.5 s, while its requests follow each other within 0.15 s.
    static constexpr double resetSilence = 0.3;

    SerialLineChip();
    explicit SerialLineChip(SimulatedRom::Faults faults);

    struct Output {
        Bytes reply;       // what the boot loader sends back, its start-up text included
        std::string text;  // what reaches the application, in arrival order
    };
    // Bytes from the host, arriving at `now` (seconds on any steady clock).
    Output input(const Bytes& bytes, double now);

    bool inBootLoader() const { return state_ == State::bootLoader; }
    // In the boot loader, or about to be: a 0xC0 arrived and what follows is still awaited.
    bool isListening() const { return state_ != State::application; }
    // The build number of the last image that was written and verified, once there is one.
    std::optional<std::int64_t> flashedBuild() const { return flashedBuild_; }
    const SimulatedRom& rom() const { return rom_; }

private:
    enum class State { application, deciding, bootLoader };

    void decide(Output& output, Bytes& forRom);
    void startBootLoader(Output& output);
    void startApplication();

    SimulatedRom rom_;
    State state_ = State::application;
    Bytes held_;  // 0xC0 and what followed it, while deciding
    bool inFrame_ = false;
    std::size_t frameLength_ = 0;
    std::optional<double> lastInput_;
    std::optional<std::int64_t> flashedBuild_;
};

}  // namespace kelvara
