#include "SimulatedChipTransport.hpp"

#include <algorithm>

#include "SerialPort.hpp"

namespace kelvara {

void SimulatedChipTransport::failSendsAfter(std::size_t sends, std::string description) {
    sendLimit_ = sends;
    sendFailure_ = std::move(description);
}

void SimulatedChipTransport::send(const Bytes& bytes) {
    if (sendLimit_ && sends_ >= *sendLimit_) {
        throw SerialPortError(sendFailure_);
    }
    ++sends_;
    events_.push_back({Event::Kind::send, now_, bytes});
    Bytes reply = rom_.input(bytes);
    // The opcode sits right after the opening 0xC0 and the direction byte.
    if (bytes.size() > 2 && !reply.empty()) {
        auto injected = injections_.find(bytes[2]);
        if (injected != injections_.end()) {
            output_.insert(output_.end(), injected->second.begin(), injected->second.end());
            injections_.erase(injected);
        }
    }
    output_.insert(output_.end(), reply.begin(), reply.end());
}

Bytes SimulatedChipTransport::receive() {
    const std::size_t count =
        chunkSize_ == 0 ? output_.size() : std::min(chunkSize_, output_.size());
    Bytes bytes(output_.begin(), output_.begin() + std::ptrdiff_t(count));
    output_.erase(output_.begin(), output_.begin() + std::ptrdiff_t(count));
    if (!bytes.empty()) {
        events_.push_back({Event::Kind::receive, now_, bytes});
    }
    return bytes;
}

void SimulatedChipTransport::setLines(bool dataTerminalReady, bool requestToSend) {
    Event event{Event::Kind::lines, now_, {}};
    event.dataTerminalReady = dataTerminalReady;
    event.requestToSend = requestToSend;
    events_.push_back(event);

    // The bridge holds the chip in reset while RTS alone is asserted. Dropping DTR while
    // both are asserted latches the boot pin low, so that the chip comes out of that reset
    // in its ROM boot loader; any other reset starts the application.
    const bool holdsReset = requestToSend && !dataTerminalReady;
    if (holdsReset && rom_.mode() != SimulatedRom::Mode::heldInReset) {
        bootPinLatched_ = lastDataTerminalReady_ && lastRequestToSend_;
        rom_.holdInReset();
    } else if (!requestToSend && rom_.mode() == SimulatedRom::Mode::heldInReset) {
        if (bootPinLatched_) {
            auto banner = rom_.startBootLoader();
            output_.insert(output_.end(), banner.begin(), banner.end());
        } else {
            rom_.startApplication();
        }
    }
    lastDataTerminalReady_ = dataTerminalReady;
    lastRequestToSend_ = requestToSend;
}

void SimulatedChipTransport::pause(double seconds) {
    Event event{Event::Kind::pause, now_, {}};
    event.seconds = seconds;
    events_.push_back(event);
    now_ += seconds;
}

std::vector<Bytes> SimulatedChipTransport::requests(std::uint8_t opcode) const {
    std::vector<Bytes> found;
    for (const auto& request : rom_.requests()) {
        if (request[1] == opcode) {
            found.push_back(request);
        }
    }
    return found;
}

}  // namespace kelvara
