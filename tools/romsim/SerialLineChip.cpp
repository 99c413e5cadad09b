#include "SerialLineChip.hpp"

#include "FirmwareImage.hpp"

namespace kelvara {

namespace {

constexpr std::uint8_t frameEnd = 0xC0;

}  // namespace

SerialLineChip::SerialLineChip() : SerialLineChip(SimulatedRom::Faults{}) {}

SerialLineChip::SerialLineChip(SimulatedRom::Faults faults) : rom_(faults) {}

SerialLineChip::Output SerialLineChip::input(const Bytes& bytes, double now) {
    Output output;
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
        if (!inFrame_ && byte == frameEnd) {
            if (!inBootLoader() || (afterSilence && i == 0)) {
                flush();
                startBootLoader(output);
            }
            inFrame_ = true;
            frameLength_ = 0;
            forRom.push_back(byte);
        } else if (inFrame_) {
            forRom.push_back(byte);
            if (byte != frameEnd) {
                ++frameLength_;
            } else if (frameLength_ > 0) {
                inFrame_ = false;  // an empty frame only opens the next one
            }
        } else if (inBootLoader()) {
            flush();
            startApplication();
            output.text.push_back(char(byte));
        } else {
            output.text.push_back(char(byte));
        }
    }
    flush();
    return output;
}

void SerialLineChip::startBootLoader(Output& output) {
    auto banner = rom_.startBootLoader();
    output.reply.insert(output.reply.end(), banner.begin(), banner.end());
}

void SerialLineChip::startApplication() {
    if (auto region = rom_.verifiedRegion()) {
        const auto start = rom_.flash().begin() + region->offset;
        if (auto image = FirmwareImage::from(Bytes(start, start + region->size))) {
            flashedBuild_ = image->build;
        }
    }
    rom_.startApplication();
}

}  // namespace kelvara
