/*
 * Simulates a chip's ROM boot loader in memory. input() cuts the host's bytes into frames, undoes
 * the escapes and gives each packet to handle(), which checks header and length and picks the
 * handler; the framed answers go back to the caller. Nothing is answered before startBootLoader()
 * or after the chip has left that mode. A flash write takes a begin, its blocks in order and an
 * MD5 request for the same region, with write_ carrying the progress and verified_ the outcome.
 * The faults given at construction alter or suppress answers along the way.
 */
#include "SimulatedRom.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace kelvara {

namespace {

constexpr std::uint8_t slipEnd = 0xC0;
constexpr std::uint8_t slipEscape = 0xDB;

constexpr std::uint8_t opFlashBegin = 0x02;
constexpr std::uint8_t opFlashData = 0x03;
constexpr std::uint8_t opSync = 0x08;
constexpr std::uint8_t opWriteRegister = 0x09;
constexpr std::uint8_t opReadRegister = 0x0A;
constexpr std::uint8_t opSetParameters = 0x0B;
constexpr std::uint8_t opAttach = 0x0D;
constexpr std::uint8_t opFlashMD5 = 0x13;
constexpr std::uint8_t opSecurityInfo = 0x14;

constexpr std::uint32_t rtcWatchdogConfig0 = 0x600B1C00;
constexpr std::uint32_t rtcWatchdogProtect = 0x600B1C18;
constexpr std::uint32_t superWatchdogConfig = 0x600B1C1C;
constexpr std::uint32_t superWatchdogProtect = 0x600B1C20;
constexpr std::uint32_t watchdogKey = 0x50D83AA1;
constexpr std::uint32_t sectorSize = 0x1000;

// Little-endian: the bytes 00 10 00 00 give 0x1000. There is no bounds check, so callers test the
// data size before reading.
std::uint32_t word(const Bytes& bytes, std::size_t at) {
    return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 |
           std::uint32_t(bytes[at + 2]) << 16 | std::uint32_t(bytes[at + 3]) << 24;
}

void putWord(Bytes& bytes, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(std::uint8_t(value >> shift));
    }
}

// Escaping keeps 0xC0 unique as the delimiter: a 0xC0 inside the packet leaves as DB DC, a 0xDB as
// DB DD.
Bytes frame(const Bytes& packet) {
    Bytes out{slipEnd};
    for (auto byte : packet) {
        if (byte == slipEnd) {
            out.insert(out.end(), {slipEscape, 0xDC});
        } else if (byte == slipEscape) {
            out.insert(out.end(), {slipEscape, 0xDD});
        } else {
            out.push_back(byte);
        }
    }
    out.push_back(slipEnd);
    return out;
}

// A response as the ROM sends it: header, payload, then status, error and two zero bytes.
Bytes response(std::uint8_t op, std::uint32_t value, const Bytes& payload, std::uint8_t error = 0) {
    // The size field covers the four trailing bytes too: the 32 digits of an MD5 are announced as
    // 36.
    const std::size_t size = payload.size() + 4;
    Bytes packet{0x01, op, std::uint8_t(size), std::uint8_t(size >> 8)};
    putWord(packet, value);
    packet.insert(packet.end(), payload.begin(), payload.end());
    packet.insert(packet.end(), {std::uint8_t(error == 0 ? 0 : 1), error, 0, 0});
    return frame(packet);
}

Bytes refusal(std::uint8_t op, std::uint8_t error) {
    return response(op, 0, {}, error);
}

std::string md5Hex(const std::uint8_t* data, std::size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr);
    std::string text;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    return text;
}

bool isSyncPayload(const Bytes& data) {
    // The size is tested first, so the indexing below cannot run past a short payload.
    if (data.size() != 36 || data[0] != 0x07 || data[1] != 0x07 || data[2] != 0x12 ||
        data[3] != 0x20) {
        return false;
    }
    return std::all_of(data.begin() + 4, data.end(), [](auto b) { return b == 0x55; });
}

}  // namespace

SimulatedRom::SimulatedRom() : SimulatedRom(Faults{}) {}

// The flash starts erased, all 0xFF. Both protection registers start at 0, which is not the key,
// so configuration writes are ignored until the host has written it.
SimulatedRom::SimulatedRom(Faults faults)
    : faults_(faults),
      registers_{{rtcWatchdogConfig0, 0x8000'0000 | 0x3C00'0000},
                 {rtcWatchdogProtect, 0},
                 {superWatchdogConfig, 0x0000'1234},
                 {superWatchdogProtect, 0}},
      flash_(flashSize, 0xFF) {}

void SimulatedRom::holdInReset() {
    mode_ = Mode::heldInReset;
    pending_.clear();
}

Bytes SimulatedRom::startBootLoader() {
    mode_ = Mode::bootLoader;
    ++bootLoaderResets_;
    pending_.clear();
    // A write in progress does not survive the reset: blocks are refused until the next begin.
    // verified_ is left alone, so an image finished earlier still counts.
    write_.reset();
    if (faults_.silent) {
        return {};
    }
    const std::string banner =
        "ESP-ROM:esp32c6-20220919\r\nBuild:Sep 19 2022\r\n"
        "rst:0x15 (USB_UART_HPSYS),boot:0x4 (DOWNLOAD(USB/UART0/SDIO_FEI_FEO))\r\n"
        "waiting for download\r\n";
    return Bytes(banner.begin(), banner.end());
}

void SimulatedRom::startApplication() {
    mode_ = Mode::application;
    pending_.clear();
}

std::uint32_t SimulatedRom::registerValue(std::uint32_t address) const {
    auto found = registers_.find(address);
    return found == registers_.end() ? 0 : found->second;
}

// Bytes without a closing 0xC0 wait in pending_ for a later call, so frames may be split anywhere,
// even within an escape pair.
Bytes SimulatedRom::input(const Bytes& bytes) {
    Bytes out;
    if (mode_ != Mode::bootLoader || faults_.silent) {
        return out;
    }
    for (auto byte : bytes) {
        if (byte != slipEnd) {
            pending_.push_back(byte);
            continue;
        }
        // A frame is everything between two 0xC0; an empty one only opens the next.
        if (pending_.empty()) {
            continue;
        }
        Bytes packet;
        bool valid = true;
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            if (pending_[i] != slipEscape) {
                packet.push_back(pending_[i]);
            } else if (i + 1 < pending_.size() && pending_[i + 1] == 0xDC) {
                packet.push_back(slipEnd);
                ++i;
            } else if (i + 1 < pending_.size() && pending_[i + 1] == 0xDD) {
                packet.push_back(slipEscape);
                ++i;
            } else {
                valid = false;  // a broken escape: the frame is lost, as on a noisy line
            }
        }
        pending_.clear();
        if (valid) {
            auto reply = handle(packet);
            out.insert(out.end(), reply.begin(), reply.end());
        }
    }
    return out;
}

Bytes SimulatedRom::handle(const Bytes& packet) {
    if (packet.size() < 8 || packet[0] != 0x00) {
        return {};
    }
    // Recorded before the checks below, so requests that are refused or left unanswered are in the
    // list as well.
    requests_.push_back(packet);
    const std::uint8_t op = packet[1];
    const Bytes data(packet.begin() + 8, packet.end());
    if (faults_.unansweredCommand == op) {
        return {};
    }
    // The announced length is little-endian and must match exactly: 24 00 stands for the 36 bytes
    // of a sync.
    if (std::size_t(packet[2] | packet[3] << 8) != data.size()) {
        return refusal(op, invalidMessage);
    }
    switch (op) {
        case opSync: {
            // With unansweredResets at 2, syncs stay unanswered after the first and second start
            // of the boot loader and are answered from the third.
            if (!isSyncPayload(data) || bootLoaderResets_ <= faults_.unansweredResets) {
                return {};
            }
            Bytes replies;
            for (int i = 0; i < syncReplies; ++i) {
                auto one = response(op, 0, {});
                replies.insert(replies.end(), one.begin(), one.end());
            }
            return replies;
        }
        case opSecurityInfo:
            return securityInfo();
        case opWriteRegister:
            if (data.size() != 16) {
                return refusal(op, invalidMessage);
            }
            writeRegister(word(data, 0), word(data, 4), word(data, 8));
            return response(op, 0, {});
        case opReadRegister:
            if (data.size() != 4) {
                return refusal(op, invalidMessage);
            }
            return response(op, registerValue(word(data, 0)), {});
        case opAttach:
            return data.size() == 8 ? response(op, 0, {}) : refusal(op, invalidMessage);
        case opSetParameters:
            return data.size() == 24 ? response(op, 0, {}) : refusal(op, invalidMessage);
        case opFlashBegin:
            return flashBegin(data);
        case opFlashData:
            return flashData(data, packet[4]);
        case opFlashMD5:
            return flashMD5(data);
        default:
            return refusal(op, invalidMessage);
    }
}

Bytes SimulatedRom::securityInfo() {
    if (faults_.securityInfoBody) {
        const auto& body = *faults_.securityInfoBody;
        // The given body goes out as it is, with no status bytes appended. Its length must fit in
        // one byte, as the upper size byte is fixed at 0.
        Bytes packet{0x01, opSecurityInfo, std::uint8_t(body.size()), 0, 0, 0, 0, 0};
        packet.insert(packet.end(), body.begin(), body.end());
        return frame(packet);
    }
    // Flags, flash-encryption count, key purposes, then the chip id and the API version.
    Bytes payload(12, 0);
    putWord(payload, faults_.chipId);
    putWord(payload, 0);
    return response(opSecurityInfo, 0, payload);
}

// A write dropped by the protection is still answered as a success in handle(), so only reading
// the register back shows it.
void SimulatedRom::writeRegister(std::uint32_t address, std::uint32_t value, std::uint32_t mask) {
    // The watchdogs' configuration ignores writes while its protection is locked.
    if (address == rtcWatchdogConfig0 && registerValue(rtcWatchdogProtect) != watchdogKey) {
        return;
    }
    if (address == superWatchdogConfig && registerValue(superWatchdogProtect) != watchdogKey) {
        return;
    }
    auto& slot = registers_[address];
    // Only bits set in the mask change: 0xBC000000 written with value 0 and mask 0x80000000
    // becomes 0x3C000000.
    slot = (slot & ~mask) | (value & mask);
}

// The data holds the size, block count, block size and offset, in that order; a fifth word is
// accepted but not read. A refused begin leaves the earlier write and the flash untouched.
Bytes SimulatedRom::flashBegin(const Bytes& data) {
    if (data.size() != 16 && data.size() != 20) {
        return refusal(opFlashBegin, invalidMessage);
    }
    Write write;
    write.region = {word(data, 12), word(data, 0)};
    write.blocks = word(data, 4);
    write.blockSize = word(data, 8);
    // Computed in 64 bits, because a large block count times the block size would wrap in 32 and
    // slip past the range check.
    const std::uint64_t end =
        std::uint64_t(write.region.offset) + std::uint64_t(write.blocks) * write.blockSize;
    if (write.blockSize == 0 || end > flashSize ||
        std::uint64_t(write.blocks) * write.blockSize < write.region.size) {
        return refusal(opFlashBegin, invalidMessage);
    }
    // Erasing works on whole sectors: one block of 0x400 bytes at 0x1200 ends at 0x1600 and clears
    // 0x1000 to 0x1FFF, neighbouring data included.
    const std::uint32_t first = write.region.offset / sectorSize * sectorSize;
    const std::uint64_t last = (end + sectorSize - 1) / sectorSize * sectorSize;
    std::fill(flash_.begin() + first, flash_.begin() + std::ptrdiff_t(last), 0xFF);
    write_ = write;
    // The erase may have destroyed the image verified before, so it no longer counts.
    verified_.reset();
    refusalsLeft_ = faults_.blockRefusals;
    return response(opFlashBegin, 0, {});
}

Bytes SimulatedRom::flashData(const Bytes& data, std::uint8_t checksum) {
    // Each block must have the full block size, the last one too, so the host has to pad it.
    if (!write_ || data.size() < 16 || word(data, 0) != write_->blockSize ||
        data.size() != 16 + std::size_t(write_->blockSize)) {
        return refusal(opFlashData, invalidMessage);
    }
    // The checksum is an XOR over the block alone, seeded with 0xEF: the bytes 01 02 give 0xEC.
    std::uint8_t computed = 0xEF;
    for (auto it = data.begin() + 16; it != data.end(); ++it) {
        computed ^= *it;
    }
    const std::uint32_t sequence = word(data, 4);
    if (computed != checksum) {
        return refusal(opFlashData, badChecksum);
    }
    // The refusal leaves nextBlock as it is, so the host can send the same block again; with
    // blockRefusals at 2, the third attempt is written.
    if (faults_.refusedBlock == sequence && refusalsLeft_ > 0) {
        --refusalsLeft_;
        return refusal(opFlashData, badChecksum);
    }
    // Blocks are taken strictly in order: after 0 and 1 only 2 is accepted, and neither a gap nor
    // a repeat.
    if (sequence != write_->nextBlock || sequence >= write_->blocks) {
        return refusal(opFlashData, invalidMessage);
    }
    // NOR flash only clears bits; the begin erased the region.
    auto at = flash_.begin() + write_->region.offset + std::ptrdiff_t(sequence) * write_->blockSize;
    for (auto it = data.begin() + 16; it != data.end(); ++it, ++at) {
        *at &= *it;
    }
    ++write_->nextBlock;
    return response(opFlashData, 0, {});
}

Bytes SimulatedRom::flashMD5(const Bytes& data) {
    if (data.size() != 16) {
        return refusal(opFlashMD5, invalidMessage);
    }
    const Region region{word(data, 0), word(data, 4)};
    if (std::uint64_t(region.offset) + region.size > flashSize) {
        return refusal(opFlashMD5, invalidMessage);
    }
    std::string digest = md5Hex(flash_.data() + region.offset, region.size);
    if (faults_.wrongDigest) {
        // Changing one digit is enough for a mismatch, and the text keeps its length and stays
        // valid hex.
        digest[0] = digest[0] == '0' ? '1' : '0';
    }
    if (faults_.upperCaseDigest) {
        std::transform(digest.begin(), digest.end(), digest.begin(),
                       [](char c) { return c >= 'a' && c <= 'f' ? char(c - 'a' + 'A') : c; });
    }
    // A region counts as verified when its digest is requested after the last block and the
    // request names exactly the offset and size of the begin. A digest over part of it, or one
    // falsified by the fault, does not mark it.
    if (!faults_.wrongDigest && write_ && write_->region == region &&
        write_->nextBlock == write_->blocks) {
        verified_ = region;
    }
    return response(opFlashMD5, 0, Bytes(digest.begin(), digest.end()));
}

}  // namespace kelvara
