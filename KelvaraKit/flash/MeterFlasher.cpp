/*
 * Carries one firmware image into the chip's flash through its boot loader and, once that loader
 * has answered, restarts the chip on success and failure alike. flash() refuses unusable sizes and
 * translates exceptions, while install() fixes the order: identify the chip, stop the watchdogs,
 * describe the flash, write, compare digests. Commands go through loader_ and resets drive the
 * modem lines of transport_ directly; both use the same line, so stale input is discarded after a
 * reset and again after the sync.
 */
#include "MeterFlasher.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "Esp32C6.hpp"
#include "SerialPort.hpp"

namespace kelvara {

namespace {

using Command = RomLoader::Command;

// When nothing answers, each reset spends 0.5 s in line pauses and 8 syncs of 0.15 s, 1.7 s
// together, so four resets give up after about 6.8 s.
constexpr int resetAttempts = 4;
constexpr int syncTriesPerReset = 8;
constexpr int blockTries = 3;

constexpr double resetStepPause = 0.1;
constexpr double resetReleasePause = 0.2;
constexpr double afterSyncPause = 0.1;
constexpr double applicationResetPause = 0.2;

constexpr std::uint32_t blockSize = 1024;
constexpr std::uint8_t paddingByte = 0xFF;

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

std::string md5Hex(const Bytes& bytes) {
    // The unique_ptr frees the context on the throw below too; flash() turns that exception into a
    // FlashError.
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

}  // namespace

void MeterFlasher::checkFits(std::size_t size, std::uint32_t offset) {
    // An offset at or past the end leaves no room instead of wrapping the unsigned subtraction. At
    // 0x10000 the room is 4194304 - 65536 = 4128768 bytes.
    const std::uint32_t room = offset < flashSize ? flashSize - offset : 0;
    if (size > room) {
        throw FlashError(tooLargeText(size, room));
    }
}

void MeterFlasher::flash(const Bytes& image, std::uint32_t offset,
                         const std::function<void(double)>& progress) {
    if (image.empty()) {
        throw FlashError(emptyImageText);
    }
    // Checked here rather than left to the boot loader, which refuses only after the chip
    // has been reset into it.
    checkFits(image.size(), offset);
    try {
        install(image, offset, progress);
    } catch (const FlashError&) {
        // FlashError is itself a std::exception, so it must be rethrown ahead of that handler,
        // which would wrap its finished text in the unexpected-failure message.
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
    // Rounds up to whole 4-byte words: 1021 bytes become 1024. write() and verify() both get this
    // padded copy, so the digest covers the same bytes that were sent.
    padded.resize((image.size() + 3) / 4 * 4, paddingByte);

    // A failure here leaves the line as it is: the chip was never taken over.
    enterLoader();
    try {
        auto info = loader_.command(Command::securityInfo, {}, 0, RomLoader::securityInfoLength,
                                    RomLoader::commandTimeout);
        // Comes before the first register write or flash command, so a different chip is restarted
        // with its flash untouched.
        if (uint32LittleEndian(info.data, RomLoader::chipIdentifierOffset) != Esp32C6::chipId) {
            throw FlashError(wrongChipText);
        }
        disableWatchdogs();
        loader_.command(Command::attachFlash, littleEndianWords({0, 0}), 0, 0,
                        RomLoader::commandTimeout);
        loader_.command(Command::setFlashParameters,
                        littleEndianWords({0, Esp32C6::flashSize, Esp32C6::flashBlockSize,
                                           Esp32C6::flashSectorSize, Esp32C6::flashPageSize,
                                           Esp32C6::flashStatusMask}),
                        0, 0, RomLoader::commandTimeout);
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
            // Gives the remaining answers to the successful sync time to arrive, so that they are
            // discarded together.
            transport_.pause(afterSyncPause);
            loader_.discardInput();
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
    // Goes from data-terminal-ready alone to request-to-send alone by way of both asserted, so the
    // lines never pass through both released in between.
    transport_.setLines(true, true);
    transport_.setLines(false, true);
    transport_.pause(resetStepPause);
    transport_.setLines(false, false);
    transport_.pause(resetReleasePause);
    loader_.discardInput();

    for (int attempt = 0; attempt < syncTriesPerReset; ++attempt) {
        // Only a time-out or refusal is retried; a transport error leaves the loop and ends the
        // update.
        try {
            loader_.sync();
            return true;
        } catch (const FlashError&) {
            // The chip may still be starting up; the next try follows at once.
        }
    }
    return false;
}

// Each configuration register is unlocked with the key, changed, and locked again with 0. The RTC
// watchdog's configuration is cleared whole, whereas the super watchdog's is read first so that
// setting the auto-feed bit keeps its other bits.
void MeterFlasher::disableWatchdogs() {
    using namespace Esp32C6;
    loader_.writeRegister(rtcWatchdogWriteProtect, watchdogUnlockKey);
    loader_.writeRegister(rtcWatchdogConfig0, 0);
    loader_.writeRegister(rtcWatchdogWriteProtect, 0);
    loader_.writeRegister(superWatchdogWriteProtect, watchdogUnlockKey);
    const auto config = loader_.readRegister(superWatchdogConfig);
    loader_.writeRegister(superWatchdogConfig, config | superWatchdogAutoFeed);
    loader_.writeRegister(superWatchdogWriteProtect, 0);
}

void MeterFlasher::write(const Bytes& image, std::uint32_t offset,
                         const std::function<void(double)>& progress) {
    if (image.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("meter software larger than 4 GiB");
    }
    const auto size = static_cast<std::uint32_t>(image.size());
    // A partial block counts as one: 2500 bytes give 2 full blocks and a third holding 452.
    const std::uint32_t blocks = size / blockSize + (size % blockSize != 0 ? 1 : 0);
    // The time allowed grows with the size: 1,000,000 bytes get 30 s, while up to 100,000 bytes
    // the ordinary 3 s applies.
    loader_.command(
        Command::flashBegin, littleEndianWords({size, blocks, blockSize, offset, 0}), 0, 0,
        std::max(RomLoader::commandTimeout, size * RomLoader::flashBeginSecondsPerByte));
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

// Sends one block as four header words and exactly 1024 data bytes, 1040 in all. `number` must lie
// within the image, or the unsigned subtraction below wraps. For block 2 of 2500 bytes, 452 bytes
// remain and 572 padding bytes follow.
void MeterFlasher::writeBlock(const Bytes& image, std::uint32_t number) {
    Bytes payload = littleEndianWords({blockSize, number, 0, 0});
    const auto start = image.begin() + std::ptrdiff_t(number) * blockSize;
    const auto end = image.size() - std::size_t(number) * blockSize > blockSize ? start + blockSize
                                                                                : image.end();
    payload.insert(payload.end(), start, end);
    payload.resize(payload.size() + blockSize - std::size_t(end - start), paddingByte);

    // Covers the data and its padding but not the four header words.
    const std::uint8_t checksum = RomLoader::checksum(payload.end() - blockSize, payload.end());
    for (int attempt = 1;; ++attempt) {
        try {
            loader_.command(Command::flashData, payload, checksum, 0, RomLoader::commandTimeout);
            return;
        } catch (const FlashError&) {
            // The same payload, block number included, is sent up to three times; the last refusal
            // or time-out goes to the caller.
            if (attempt == blockTries) {
                throw;
            }
        }
    }
}

void MeterFlasher::verify(const Bytes& image, std::uint32_t offset) {
    const auto size = static_cast<std::uint32_t>(image.size());
    // Hashing gets 8 s per 1,000,000 bytes, with the ordinary 3 s as the minimum up to 375,000. A
    // digest shorter than 32 characters simply fails the comparison.
    auto reply = loader_.command(
        Command::flashMD5, littleEndianWords({offset, size, 0, 0}), 0, RomLoader::digestLength,
        std::max(RomLoader::commandTimeout, size * RomLoader::flashMD5SecondsPerByte));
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

// Pulses request-to-send while data-terminal-ready stays released, without the step resetAndSync()
// uses to select the boot loader, so the chip starts its application. The second pause gives it
// time before the caller goes on.
void MeterFlasher::resetIntoApplication() {
    transport_.setLines(false, true);
    transport_.pause(applicationResetPause);
    transport_.setLines(false, false);
    transport_.pause(applicationResetPause);
}

}  // namespace kelvara
