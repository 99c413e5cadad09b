#include "RomLoader.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "FlashError.hpp"
#include "Slip.hpp"

namespace kelvara {

namespace {

using Command = RomLoader::Command;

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

const char* const timeoutText = "The meter stopped responding during the update.";

std::string refusedText(Command command, int code) {
    return "The meter refused a step of the update (" + std::string(RomLoader::name(command)) +
           ", code " + std::to_string(code) + ").";
}

Bytes syncPayload() {
    Bytes payload{0x07, 0x07, 0x12, 0x20};
    payload.insert(payload.end(), 32, 0x55);
    return payload;
}

std::int64_t microseconds(double seconds) {
    return std::llround(seconds * 1'000'000);
}

}  // namespace

std::string_view RomLoader::name(Command command) {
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

std::uint8_t RomLoader::checksum(Bytes::const_iterator first, Bytes::const_iterator last) {
    std::uint8_t sum = checksumSeed;
    for (auto it = first; it != last; ++it) {
        sum ^= *it;
    }
    return sum;
}

RomLoader::Reply RomLoader::command(Command command, const Bytes& data, std::uint8_t checksum,
                                    std::size_t responseLength, double timeout) {
    if (data.size() > std::numeric_limits<std::uint16_t>::max()) {
        throw std::length_error("boot-loader request too long");
    }
    const auto opcode = static_cast<std::uint8_t>(command);
    Bytes packet{requestDirection, opcode, static_cast<std::uint8_t>(data.size()),
                 static_cast<std::uint8_t>(data.size() >> 8)};
    const Bytes checksumWord = littleEndianWords({checksum});
    packet.insert(packet.end(), checksumWord.begin(), checksumWord.end());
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

    // The two status bytes follow the reply's data; a reply too short to hold them is
    // judged by its first byte.
    const Bytes body(response->begin() + headerSize, response->end());
    const bool complete = body.size() >= responseLength + 2;
    const bool refused = complete ? body[responseLength] != 0 : body.empty() || body[0] != 0;
    if (refused) {
        throw FlashError(refusedText(command, complete ? body[responseLength + 1] : 0));
    }
    Reply reply;
    reply.value = uint32LittleEndian(*response, 4);
    reply.data.assign(body.begin(), body.begin() + std::min(responseLength, body.size()));
    return reply;
}

void RomLoader::sync() {
    static const Bytes payload = syncPayload();
    command(Command::sync, payload, 0, 0, syncTimeout);
}

void RomLoader::writeRegister(std::uint32_t address, std::uint32_t value) {
    command(Command::writeRegister, littleEndianWords({address, value, 0xFFFFFFFF, 0}), 0, 0,
            commandTimeout);
}

std::uint32_t RomLoader::readRegister(std::uint32_t address) {
    return command(Command::readRegister, littleEndianWords({address}), 0, 0, commandTimeout).value;
}

void RomLoader::discardInput() {
    buffer_.clear();
    transport_.receive();
}

}  // namespace kelvara
