/*
 * Sorts host bytes one at a time between the application, as text, and the simulated ROM, as
 * frames. input() runs a three-state machine: a 0xC0 seen by the application is held until
 * decide() can tell what it opens, and a byte outside a frame, other than 0xC0, leaves the boot
 * loader again. Bytes for the ROM are gathered and passed on before its mode changes. The state,
 * the held bytes and the frame progress survive between calls, so a request may arrive in pieces.
 */
#include "SerialLineChip.hpp"

#include <algorithm>

#include "FirmwareImage.hpp"

namespace kelvara {

namespace {

constexpr std::uint8_t frameEnd = 0xC0;

constexpr std::uint8_t syncCommand = 0x08;

bool isKnownCommand(std::uint8_t opcode) {
    constexpr std::uint8_t known[] = {0x02, 0x03, syncCommand, 0x09, 0x0A, 0x0B, 0x0D, 0x13, 0x14};
    return std::find(std::begin(known), std::end(known), opcode) != std::end(known);
}

// Whether the frame starting at bytes[0] may be the first request after a reset: a sync, or
// too little of it has arrived to tell. Any other request after a silence is the session
// going on after the host (or this simulation) was held up, as on a busy machine.
bool mayOpenAReset(const Bytes& bytes) {
    return bytes.size() < 3 || bytes[2] == syncCommand;
}

}  // namespace

SerialLineChip::SerialLineChip() : SerialLineChip(SimulatedRom::Faults{}) {}

SerialLineChip::SerialLineChip(SimulatedRom::Faults faults) : rom_(faults) {}

SerialLineChip::Output SerialLineChip::input(const Bytes& bytes, double now) {
    Output output;
    // Measured once per call, so a silence can only lie before the first byte; the very first
    // input has no predecessor and does not count.
    const bool afterSilence = lastInput_ && now - *lastInput_ >= resetSilence;
    lastInput_ = now;
    Bytes forRom;
    auto flush = [&] {
        if (!forRom.empty()) {
            auto reply = rom_.input(forRom);
            output.reply.insert(output.reply.end(), reply.begin(), reply.end());
            forRom.clear();
        }
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto byte = bytes[i];
        switch (state_) {
            case State::application:
                if (byte == frameEnd) {
                    state_ = State::deciding;
                    held_ = {byte};
                } else {
                    output.text.push_back(char(byte));
                }
                break;
            case State::deciding:
                held_.push_back(byte);
                decide(output, forRom);
                break;
            case State::bootLoader:
                if (inFrame_) {
                    forRom.push_back(byte);
                    if (byte != frameEnd) {
                        ++frameLength_;
                    } else if (frameLength_ > 0) {
                        inFrame_ = false;  // an empty frame only opens the next one
                    }
                } else if (byte == frameEnd) {
                    if (afterSilence && i == 0 && mayOpenAReset(bytes)) {
                        startBootLoader(output);
                    }
                    inFrame_ = true;
                    frameLength_ = 0;
                    forRom.push_back(byte);
                } else {
                    // The gathered bytes must reach the ROM first: startApplication() takes it out
                    // of boot-loader mode, where it ignores input.
                    flush();
                    startApplication();
                    output.text.push_back(char(byte));
                }
                break;
        }
    }
    flush();
    return output;
}

// Runs with two or three bytes held. C0 00 waits for a third, C0 00 08 starts the boot loader,
// while C0 41 and C0 00 41 go to the application whole.
void SerialLineChip::decide(Output& output, Bytes& forRom) {
    if (held_.size() == 2 && held_[1] == frameEnd) {
        output.text.push_back(char(frameEnd));  // an empty frame: the first 0xC0 was noise
        // The second 0xC0 stays held, since it may itself open a request.
        held_.pop_back();
        return;
    }
    const bool looksLikeRequest =
        held_[1] == 0x00 && (held_.size() < 3 || isKnownCommand(held_[2]));
    if (!looksLikeRequest) {
        output.text.append(held_.begin(), held_.end());
        held_.clear();
        state_ = State::application;
    } else if (held_.size() == 3) {
        startBootLoader(output);
        state_ = State::bootLoader;
        inFrame_ = true;
        // The direction and command bytes already count, so the next 0xC0 closes this frame.
        frameLength_ = 2;
        forRom.insert(forRom.end(), held_.begin(), held_.end());
        held_.clear();
    }
}

void SerialLineChip::startBootLoader(Output& output) {
    auto banner = rom_.startBootLoader();
    output.reply.insert(output.reply.end(), banner.begin(), banner.end());
}

// Looks for a verified image before the application runs; without one that can be parsed,
// flashedBuild_ keeps its earlier value.
void SerialLineChip::startApplication() {
    state_ = State::application;
    if (auto region = rom_.verifiedRegion()) {
        const auto start = rom_.flash().begin() + region->offset;
        if (auto image = FirmwareImage::from(Bytes(start, start + region->size))) {
            flashedBuild_ = image->build;
        }
    }
    rom_.startApplication();
}

}  // namespace kelvara
