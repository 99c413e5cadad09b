#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "FlashTransport.hpp"

namespace kelvara {

// What the simulated meter becomes while its chip runs the ROM boot loader.
//
// A pseudo-terminal has no DTR/RTS lines, so the host cannot reset the chip into its boot
// loader the way it does over USB. Instead the simulator hands the line over when a SLIP
// frame starts: from the first 0xC0 byte on, every byte from the host goes to input(), and
// what it returns goes back to the host, until isActive() turns false (the chip was told
// to run its application again); then the meter speaks the line protocol again.
class BootLoaderMode {
public:
    virtual ~BootLoaderMode() = default;

    // Called once as the line is handed over; returns what the chip prints as it starts
    // (boot-loader noise the host has to cope with), possibly nothing.
    virtual Bytes enter() = 0;
    // Bytes from the host, the first call beginning with the 0xC0 that woke the boot
    // loader; returns the chip's answer bytes.
    virtual Bytes input(const Bytes& bytes) = 0;
    // False once the chip has left the boot loader.
    virtual bool isActive() const = 0;
    // The build of the firmware written while in the boot loader, if a complete image was
    // written: the meter announces it from then on.
    virtual std::optional<std::int64_t> firmwareBuild() const = 0;
    // What arrived from the host after the chip left the boot loader (the greeting that
    // made it run its application again): the meter's own input, taken once.
    virtual Bytes takeApplicationBytes() { return {}; }
};

// Makes the boot loader when the first frame arrives; empty: the meter has none, and 0xC0
// is just another byte of noise on the line.
using BootLoaderFactory = std::function<std::unique_ptr<BootLoaderMode>()>;

}  // namespace kelvara
