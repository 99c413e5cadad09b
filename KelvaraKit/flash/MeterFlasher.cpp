#include "MeterFlasher.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "SerialPort.hpp"

namespace kelvara {

namespace {

using Command = MeterFlasher::Command;

constexpr std::uint8_t frameEnd = 0xC0;
constexpr std::uint8_t frameEscape = 0xDB;
constexpr std::uint8_t escapedEnd = 0xDC;
constexpr std::uint8_t escapedEscape = 0xDD;

constexpr std::uint8_t requestDirection = 0x00;
constexpr std::uint8_t responseDirection = 0x01;
constexpr std::size_t headerSize = 8;
constexpr std::uint8_t checksumSeed = 0xEF;

// Waiting polls the non-blocking line; idle pauses count towards a time-out. Time is
// counted in whole microseconds so that 75 pauses make exactly 0.15 s.
constexpr std::int64_t idlePauseMicroseconds = 2000;
// Bytes that are not the reply count too, for as long as they took on the line (10 bits
// each at 115200 baud): a device that never stops sending must not keep a command waiting
// for ever, nor fill the buffer without end.
constexpr std::int64_t lineBytesPerSecond = 115200 / 10;

constexpr double syncTimeout = 0.15;
constexpr double commandTimeout = 3.0;
constexpr double flashBeginSecondsPerByte = 30.0 / 1'000'000;
constexpr double flashMD5SecondsPerByte = 8.0 / 1'000'000;

constexpr int resetAttempts = 4;
constexpr int syncTriesPerReset = 8;
constexpr int blockTries = 3;

constexpr double resetStepPause = 0.1;
constexpr double resetReleasePause = 0.2;
constexpr double afterSyncPause = 0.1;
constexpr double applicationResetPause = 0.2;

constexpr std::uint32_t blockSize = 1024;
constexpr std::uint8_t paddingByte = 0xFF;
constexpr std::size_t securityInfoLength = 20;
constexpr std::size_t chipIdentifierOffset = 12;
constexpr std::size_t digestLength = 32;

constexpr std::uint32_t flashTotalSize = MeterFlasher::flashSize;
constexpr std::uint32_t flashBlockSize = 0x10000;
constexpr std::uint32_t flashSectorSize = 0x1000;
constexpr std::uint32_t flashPageSize = 0x100;
constexpr std::uint32_t flashStatusMask = 0xFFFF;

// The chip's watchdogs, which would otherwise reset it in the middle of a long write.
constexpr std::uint32_t rtcWatchdogConfig0 = 0x600B1C00;
constexpr std::uint32_t rtcWatchdogWriteProtect = 0x600B1C18;
constexpr std::uint32_t superWatchdogConfig = 0x600B1C1C;
constexpr std::uint32_t superWatchdogWriteProtect = 0x600B1C20;
constexpr std::uint32_t watchdogUnlockKey = 0x50D83AA1;
constexpr std::uint32_t superWatchdogAutoFeed = 1u << 18;

const char* const timeoutText = "The meter stopped responding during the update.";
const char* const emptyImageText = "The meter software is empty.";
const char* const noLoaderText =
    "The meter didn't go into update mode. Unplug it, plug it back in and try again.";
const char* const wrongChipText = "This doesn't look like a Kelvara, so it has been left alone.";
const char* const digestMismatchText = "The meter's software didn't arrive intact. Try again.";
const char* const unexpectedText = "The update stopped because of an unexpected failure";

std::string tooLargeText(std::size_t size, std::uint32_t room) {
    return "The meter software is too large for the meter: " + std::to_string(size) +
           " bytes, where " + std::to_string(room) + " fit.";
}

void appendWord(Bytes& bytes, std::uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<std::uint8_t>(word >> shift));
    }
}

Bytes words(std::initializer_list<std::uint32_t> values) {
    Bytes bytes;
    bytes.reserve(values.size() * 4);
    for (auto value : values) {
        appendWord(bytes, value);
    }
    return bytes;
}

Bytes syncPayload() {
    Bytes payload{0x07, 0x07, 0x12, 0x20};
    payload.insert(payload.end(), 32, 0x55);
    return payload;
}

std::string md5Hex(const Bytes& bytes) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        throw std::runtime_error("MD5 digest unavailable");
    }
    std::string text;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        text += pair;
    }
    return text;
}

std::int64_t microseconds(double seconds) {
    return std::llround(seconds * 1'000'000);
}

}  // namespace

std::uint32_t uint32LittleEndian(const Bytes& bytes, std::size_t index) {
    if (index > bytes.size() || bytes.size() - index < 4) {
        return 0;
    }
    return std::uint32_t(bytes[index]) | std::uint32_t(bytes[index + 1]) << 8 |
           std::uint32_t(bytes[index + 2]) << 16 | std::uint32_t(bytes[index + 3]) << 24;
}

namespace SLIP {

Bytes encode(const Bytes& bytes) {
    Bytes framed;
    framed.reserve(bytes.size() + bytes.size() / 64 + 2);
    framed.push_back(frameEnd);
    for (auto byte : bytes) {
        if (byte == frameEnd) {
            framed.insert(framed.end(), {frameEscape, escapedEnd});
        } else if (byte == frameEscape) {
            framed.insert(framed.end(), {frameEscape, escapedEscape});
        } else {
            framed.push_back(byte);
        }
    }
    framed.push_back(frameEnd);
    return framed;
}

std::vector<Bytes> decode(Bytes& buffer) {
    std::vector<Bytes> frames;
    auto consumed = buffer.begin();
    while (consumed != buffer.end()) {
        auto open = std::find(consumed, buffer.end(), frameEnd);
        if (open == buffer.end()) {
            break;
        }
        auto close = std::find(open + 1, buffer.end(), frameEnd);
        if (close == buffer.end()) {
            break;
        }
        Bytes frame;
        for (auto it = open + 1; it != close; ++it) {
            if (*it != frameEscape) {
                frame.push_back(*it);
            } else if (it + 1 != close) {
                // An escape followed by anything but the escaped end stands for itself.
                ++it;
                frame.push_back(*it == escapedEnd ? frameEnd : frameEscape);
            }
        }
        if (frame.empty()) {
            // Two 0xC0 in a row: the second may open the next frame.
            consumed = close;
        } else {
            frames.push_back(std::move(frame));
            consumed = close + 1;
        }
    }
    buffer.erase(buffer.begin(), consumed);
    return frames;
}

}  // namespace SLIP

std::optional<Command> MeterFlasher::fromRawValue(std::uint8_t raw) {
    switch (raw) {
        case 0x02:
            return Command::flashBegin;
        case 0x03:
            return Command::flashData;
        case 0x08:
            return Command::sync;
        case 0x09:
            return Command::writeRegister;
        case 0x0A:
            return Command::readRegister;
        case 0x0B:
            return Command::setFlashParameters;
        case 0x0D:
            return Command::attachFlash;
        case 0x13:
            return Command::flashMD5;
        case 0x14:
            return Command::securityInfo;
        default:
            return std::nullopt;
    }
}

std::string_view MeterFlasher::name(Command command) {
    switch (command) {
        case Command::flashBegin:
            return "flashBegin";
        case Command::flashData:
            return "flashData";
        case Command::sync:
            return "sync";
        case Command::writeRegister:
            return "writeRegister";
        case Command::readRegister:
            return "readRegister";
        case Command::setFlashParameters:
            return "setFlashParameters";
        case Command::attachFlash:
            return "attachFlash";
        case Command::flashMD5:
            return "flashMD5";
        case Command::securityInfo:
            return "securityInfo";
    }
    return "unknown";
}

MeterFlasher::Reply MeterFlasher::command(Command command, const Bytes& data, std::uint8_t checksum,
                                          std::size_t responseLength, double timeout) {
    if (data.size() > std::numeric_limits<std::uint16_t>::max()) {
        throw std::length_error("boot-loader request too long");
    }
    const auto opcode = static_cast<std::uint8_t>(command);
    Bytes packet{requestDirection, opcode, static_cast<std::uint8_t>(data.size()),
                 static_cast<std::uint8_t>(data.size() >> 8)};
    appendWord(packet, checksum);
    packet.insert(packet.end(), data.begin(), data.end());
    transport_.send(SLIP::encode(packet));

    const auto limit = microseconds(timeout);
    std::int64_t waited = 0;
    if (limit <= 0) {
        throw FlashError(timeoutText);
    }
    std::optional<Bytes> response;
    while (!response) {
        Bytes received = transport_.receive();
        if (received.empty()) {
            transport_.pause(double(idlePauseMicroseconds) / 1'000'000);
            waited += idlePauseMicroseconds;
            if (waited >= limit) {
                throw FlashError(timeoutText);
            }
            continue;
        }
        buffer_.insert(buffer_.end(), received.begin(), received.end());
        // Late replies to earlier requests (the chip answers a sync several times) and
        // anything that is not a response to this command are passed over.
        for (auto& frame : SLIP::decode(buffer_)) {
            if (frame.size() >= headerSize && frame[0] == responseDirection && frame[1] == opcode) {
                response = std::move(frame);
                break;
            }
        }
        waited += std::int64_t(received.size()) * 1'000'000 / lineBytesPerSecond;
        if (!response && waited >= limit) {
            throw FlashError(timeoutText);
        }
    }

    const Bytes body(response->begin() + headerSize, response->end());
    const bool complete = body.size() >= responseLength + 2;
    const bool refused = complete ? body[responseLength] != 0 : body.empty() || body[0] != 0;
    if (refused) {
        const int code = complete ? body[responseLength + 1] : 0;
        throw FlashError("The meter refused a step of the update (" + std::string(name(command)) +
                         ", code " + std::to_string(code) + ").");
    }
    Reply reply;
    reply.value = uint32LittleEndian(*response, 4);
    reply.data.assign(body.begin(), body.begin() + std::min(responseLength, body.size()));
    return reply;
}

void MeterFlasher::writeRegister(std::uint32_t address, std::uint32_t value) {
    command(Command::writeRegister, words({address, value, 0xFFFFFFFF, 0}), 0, 0, commandTimeout);
}

std::uint32_t MeterFlasher::readRegister(std::uint32_t address) {
    return command(Command::readRegister, words({address}), 0, 0, commandTimeout).value;
}

void MeterFlasher::flash(const Bytes& image, std::uint32_t offset,
                         const std::function<void(double)>& progress) {
    if (image.empty()) {
        throw FlashError(emptyImageText);
    }
    // Checked here rather than left to the boot loader, which refuses only after the chip
    // has been reset into it.
    const std::uint32_t room = offset < flashSize ? flashSize - offset : 0;
    if (image.size() > room) {
        throw FlashError(tooLargeText(image.size(), room));
    }
    try {
        install(image, offset, progress);
    } catch (const FlashError&) {
        throw;
    } catch (const SerialPortError&) {
        throw;
    } catch (const std::exception& failure) {
        throw FlashError(std::string(unexpectedText) + ": " + failure.what() + ".");
    } catch (...) {
        throw FlashError(std::string(unexpectedText) + ".");
    }
}

void MeterFlasher::install(const Bytes& image, std::uint32_t offset,
                           const std::function<void(double)>& progress) {
    Bytes padded = image;
    padded.resize((image.size() + 3) / 4 * 4, paddingByte);

    // A failure here leaves the line as it is: the chip was never taken over.
    enterLoader();
    try {
        auto info = command(Command::securityInfo, {}, 0, securityInfoLength, commandTimeout);
        if (uint32LittleEndian(info.data, chipIdentifierOffset) != esp32c6) {
            throw FlashError(wrongChipText);
        }
        disableWatchdogs();
        command(Command::attachFlash, words({0, 0}), 0, 0, commandTimeout);
        command(Command::setFlashParameters,
                words({0, flashTotalSize, flashBlockSize, flashSectorSize, flashPageSize,
                       flashStatusMask}),
                0, 0, commandTimeout);
        write(padded, offset, progress);
        verify(padded, offset);
    } catch (...) {
        // Whatever went wrong, the chip is not left waiting in its boot loader.
        resetIntoApplication();
        throw;
    }
    resetIntoApplication();
}

void MeterFlasher::enterLoader() {
    for (int attempt = 0; attempt < resetAttempts; ++attempt) {
        if (resetAndSync()) {
            transport_.pause(afterSyncPause);
            discardInput();
            return;
        }
    }
    throw FlashError(noLoaderText);
}

bool MeterFlasher::resetAndSync() {
    // Holding the boot pin while the chip comes out of reset starts its ROM boot loader.
    transport_.setLines(false, false);
    transport_.pause(resetStepPause);
    transport_.setLines(true, false);
    transport_.pause(resetStepPause);
    transport_.setLines(true, true);
    transport_.setLines(false, true);
    transport_.pause(resetStepPause);
    transport_.setLines(false, false);
    transport_.pause(resetReleasePause);
    discardInput();

    const Bytes payload = syncPayload();
    for (int attempt = 0; attempt < syncTriesPerReset; ++attempt) {
        try {
            command(Command::sync, payload, 0, 0, syncTimeout);
            return true;
        } catch (const FlashError&) {
            // The chip may still be starting up; the next try follows at once.
        }
    }
    return false;
}

void MeterFlasher::discardInput() {
    buffer_.clear();
    transport_.receive();
}

void MeterFlasher::disableWatchdogs() {
    writeRegister(rtcWatchdogWriteProtect, watchdogUnlockKey);
    writeRegister(rtcWatchdogConfig0, 0);
    writeRegister(rtcWatchdogWriteProtect, 0);
    writeRegister(superWatchdogWriteProtect, watchdogUnlockKey);
    const auto config = readRegister(superWatchdogConfig);
    writeRegister(superWatchdogConfig, config | superWatchdogAutoFeed);
    writeRegister(superWatchdogWriteProtect, 0);
}

void MeterFlasher::write(const Bytes& image, std::uint32_t offset,
                         const std::function<void(double)>& progress) {
    if (image.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("meter software larger than 4 GiB");
    }
    const auto size = static_cast<std::uint32_t>(image.size());
    const std::uint32_t blocks = size / blockSize + (size % blockSize != 0 ? 1 : 0);
    command(Command::flashBegin, words({size, blocks, blockSize, offset, 0}), 0, 0,
            std::max(commandTimeout, size * flashBeginSecondsPerByte));
    if (progress) {
        progress(0);
    }
    for (std::uint32_t number = 0; number < blocks; ++number) {
        writeBlock(image, number);
        if (progress) {
            progress(double(number + 1) / blocks);
        }
    }
}

void MeterFlasher::writeBlock(const Bytes& image, std::uint32_t number) {
    Bytes payload = words({blockSize, number, 0, 0});
    const auto start = image.begin() + std::ptrdiff_t(number) * blockSize;
    const auto end = image.size() - std::size_t(number) * blockSize > blockSize ? start + blockSize
                                                                                : image.end();
    payload.insert(payload.end(), start, end);
    payload.resize(payload.size() + blockSize - std::size_t(end - start), paddingByte);

    std::uint8_t checksum = checksumSeed;
    for (auto it = payload.end() - blockSize; it != payload.end(); ++it) {
        checksum ^= *it;
    }
    for (int attempt = 1;; ++attempt) {
        try {
            command(Command::flashData, payload, checksum, 0, commandTimeout);
            return;
        } catch (const FlashError&) {
            if (attempt == blockTries) {
                throw;
            }
        }
    }
}

void MeterFlasher::verify(const Bytes& image, std::uint32_t offset) {
    const auto size = static_cast<std::uint32_t>(image.size());
    auto reply = command(Command::flashMD5, words({offset, size, 0, 0}), 0, digestLength,
                         std::max(commandTimeout, size * flashMD5SecondsPerByte));
    // The chip writes the digest as hexadecimal text; any byte outside ASCII can never
    // match a hexadecimal digit, so comparing bytes after lower-casing ASCII suffices.
    std::string chipDigest;
    for (auto byte : reply.data) {
        chipDigest += byte >= 'A' && byte <= 'Z' ? char(byte - 'A' + 'a') : char(byte);
    }
    if (chipDigest != md5Hex(image)) {
        throw FlashError(digestMismatchText);
    }
}

void MeterFlasher::resetIntoApplication() {
    transport_.setLines(false, true);
    transport_.pause(applicationResetPause);
    transport_.setLines(false, false);
    transport_.pause(applicationResetPause);
}

}  // namespace kelvara
