#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "FlashTransport.hpp"

namespace kelvara {

// The boot loader in an ESP32-C6's ROM, as far as a firmware update sees it: SLIP frames
// in, SLIP frames out, a register map, and 4 MiB of NOR flash. It has its own framing and
// packet code so that it checks the flasher rather than mirroring it.
class SimulatedRom {
public:
    static constexpr std::size_t flashSize = 4 * 1024 * 1024;
    // How often the ROM answers each SYNC.
    static constexpr int syncReplies = 8;
    static constexpr std::uint8_t badChecksum = 0x07;
    static constexpr std::uint8_t invalidMessage = 0x05;

    struct Faults {
        int unansweredResets = 0;  // SYNC goes unanswered after the first N boot-loader resets
        std::optional<std::uint32_t> refusedBlock;  // this FLASH_DATA sequence number is
        int blockRefusals = 0;                      // refused as corrupted this many times
        bool wrongDigest = false;
        bool upperCaseDigest = false;
        std::optional<Bytes> securityInfoBody;  // GET_SECURITY_INFO answered with just this body
        std::uint32_t chipId = 13;
        std::optional<std::uint8_t> unansweredCommand;  // requests with this opcode go unanswered
        bool silent = false;                            // nothing is ever answered
    };

    enum class Mode { application, heldInReset, bootLoader };

    struct Region {
        std::uint32_t offset = 0;
        std::uint32_t size = 0;
        friend bool operator==(const Region&, const Region&) = default;
    };

    SimulatedRom();
    explicit SimulatedRom(Faults faults);

    // The chip's reset line and boot pin, as the board's USB serial bridge drives them.
    void holdInReset();
    // Returns the text the ROM prints as it starts, which reaches the host as noise.
    Bytes startBootLoader();
    void startApplication();
    Mode mode() const { return mode_; }
    int bootLoaderResets() const { return bootLoaderResets_; }

    // Bytes arriving on the line; returns what the chip sends back. Only the boot loader
    // listens: in any other mode the bytes are lost.
    Bytes input(const Bytes& bytes);

    // Every request packet the boot loader received, unframed, in order.
    const std::vector<Bytes>& requests() const { return requests_; }
    const Bytes& flash() const { return flash_; }
    std::uint32_t registerValue(std::uint32_t address) const;
    // The region of the last complete write whose digest the chip reported correctly.
    std::optional<Region> verifiedRegion() const { return verified_; }

private:
    struct Write {
        Region region;
        std::uint32_t blocks = 0;
        std::uint32_t blockSize = 0;
        std::uint32_t nextBlock = 0;
    };

    Bytes handle(const Bytes& packet);
    Bytes flashBegin(const Bytes& data);
    Bytes flashData(const Bytes& data, std::uint8_t checksum);
    Bytes flashMD5(const Bytes& data);
    Bytes securityInfo();
    void writeRegister(std::uint32_t address, std::uint32_t value, std::uint32_t mask);

    Faults faults_;
    Mode mode_ = Mode::application;
    int bootLoaderResets_ = 0;
    Bytes pending_;  // a frame still arriving
    std::vector<Bytes> requests_;
    std::map<std::uint32_t, std::uint32_t> registers_;
    Bytes flash_;
    std::optional<Write> write_;
    std::optional<Region> verified_;
    int refusalsLeft_ = 0;
};

}  // namespace kelvara
