/*
 * Feeds the host's bytes to the simulated chip, returns its replies and prints what changed during
 * the call. The chip keeps the protocol's state; this side remembers only how many resets and
 * requests it has reported. Text from the chip's application is set aside until the meter takes
 * it.
 */
#include "RomBootLoader.hpp"

#include <cstdio>
#include <string>

namespace kelvara {

namespace {

// Reads four bytes, lowest first: 00 10 00 00 is 0x1000, or 4096. The caller must make sure they
// exist.
std::uint32_t word(const Bytes& bytes, std::size_t at) {
    return std::uint32_t(bytes[at]) | std::uint32_t(bytes[at + 1]) << 8 |
           std::uint32_t(bytes[at + 2]) << 16 | std::uint32_t(bytes[at + 3]) << 24;
}

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

}  // namespace

RomBootLoader::RomBootLoader(SimulatedRom::Faults faults, std::ostream& display)
    : chip_(faults), display_(display) {}

Bytes RomBootLoader::enter() {
    // The chip starts its boot loader as the first frame reaches it (see SerialLineChip),
    // and its start-up text goes out with the first answer.
    return {};
}

Bytes RomBootLoader::input(const Bytes& bytes) {
    const double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // Read before the chip gets the bytes, since they may make it leave the boot loader; the
    // message about leaving needs the earlier state.
    const bool wasRunning = chip_.inBootLoader();
    auto output = chip_.input(bytes, now);
    applicationBytes_.insert(applicationBytes_.end(), output.text.begin(), output.text.end());
    if (chip_.rom().bootLoaderResets() != resets_) {
        resets_ = chip_.rom().bootLoaderResets();
        display_ << (resets_ == 1 ? "boot loader: started" : "boot loader: started again")
                 << " (reset " << resets_ << ")\n";
    }
    const auto& requests = chip_.rom().requests();
    // The index persists between calls, so each request is described once, however the bytes were
    // split.
    for (; described_ < requests.size(); ++described_) {
        describe(requests[described_]);
    }
    if ((wasRunning || resets_ > 0) && !chip_.isListening()) {
        display_ << "boot loader: left" << (chip_.flashedBuild() ? ", the new software starts" : "")
                 << "\n";
    }
    return output.reply;
}

Bytes RomBootLoader::takeApplicationBytes() {
    Bytes bytes;
    // The swap leaves the member empty, so the same bytes are not handed to the meter twice.
    bytes.swap(applicationBytes_);
    return bytes;
}

void RomBootLoader::describe(const Bytes& request) {
    // The first 8 bytes are the request's header, so a request must be at least that long; offsets
    // below count from the data after it.
    const Bytes data(request.begin() + 8, request.end());
    switch (request[1]) {
        case 0x02:
            if (data.size() >= 16) {
                display_ << "boot loader: writing " << word(data, 0) << " bytes in "
                         << word(data, 4) << " blocks at " << hex(word(data, 12)) << "\n";
            }
            break;
        case 0x13:
            if (data.size() >= 8) {
                // Here the address comes first and the length second. The match reflects the
                // chip's state after the whole input, because requests are described only once it
                // has been processed.
                display_ << "boot loader: digest of " << word(data, 4) << " bytes at "
                         << hex(word(data, 0))
                         << (chip_.rom().verifiedRegion() ? " matches the write" : "") << "\n";
            }
            break;
        default:
            break;  // one line per block would drown everything else
    }
}

}  // namespace kelvara
