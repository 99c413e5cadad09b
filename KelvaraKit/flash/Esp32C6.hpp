#pragma once

#include <cstdint>

// What the flasher needs to know of the meter's chip, the ESP32-C6, and of the flash on
// its module.
namespace kelvara::Esp32C6 {

// The chip identifier the boot loader's securityInfo reply carries.
inline constexpr std::uint32_t chipId = 13;

// The module's flash: 4 MiB in 64 KiB blocks of 4 KiB sectors, written in 256-byte pages.
inline constexpr std::uint32_t flashSize = 0x400000;
inline constexpr std::uint32_t flashBlockSize = 0x10000;
inline constexpr std::uint32_t flashSectorSize = 0x1000;
inline constexpr std::uint32_t flashPageSize = 0x100;
inline constexpr std::uint32_t flashStatusMask = 0xFFFF;

// The watchdogs, which would otherwise reset the chip in the middle of a long write.
inline constexpr std::uint32_t rtcWatchdogConfig0 = 0x600B1C00;
inline constexpr std::uint32_t rtcWatchdogWriteProtect = 0x600B1C18;
inline constexpr std::uint32_t superWatchdogConfig = 0x600B1C1C;
inline constexpr std::uint32_t superWatchdogWriteProtect = 0x600B1C20;
inline constexpr std::uint32_t watchdogUnlockKey = 0x50D83AA1;
inline constexpr std::uint32_t superWatchdogAutoFeed = 1u << 18;

}  // namespace kelvara::Esp32C6
