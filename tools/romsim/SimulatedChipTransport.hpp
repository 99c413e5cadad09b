#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FlashTransport.hpp"
#include "SimulatedRom.hpp"

namespace kelvara {

// A meter's chip wired straight behind FlashTransport, for tests: what is sent reaches the
// simulated ROM at once, its replies are there for the next receive(), pause() advances a
// simulated clock without sleeping, and setLines() drives the chip's reset and boot pin the
// way the chip's USB serial bridge does. Everything the flasher does is recorded.
class SimulatedChipTransport final : public FlashTransport {
public:
    struct Event {
        enum class Kind { send, receive, lines, pause };
        Kind kind;
        double at;                       // simulated time, seconds
        Bytes bytes;                     // send: what was sent; receive: what was returned
        bool dataTerminalReady = false;  // lines
        bool requestToSend = false;      // lines
        double seconds = 0;              // pause
    };

    explicit SimulatedChipTransport(SimulatedRom::Faults faults = {}) : rom_(faults) {}

    void send(const Bytes& bytes) override;
    Bytes receive() override;
    void setLines(bool dataTerminalReady, bool requestToSend) override;
    void pause(double seconds) override;

    // At most this many bytes per receive(), so that frames arrive in pieces.
    void setChunkSize(std::size_t bytes) { chunkSize_ = bytes; }
    // Puts `bytes` on the line just before the chip's reply to the next request with
    // this opcode: noise, or a late reply to an earlier request.
    void injectBeforeReply(std::uint8_t opcode, Bytes bytes) {
        injections_[opcode] = std::move(bytes);
    }
    // The cable goes away: every send from the (n+1)th on fails with this text.
    void failSendsAfter(std::size_t sends, std::string description);

    SimulatedRom& rom() { return rom_; }
    const std::vector<Event>& events() const { return events_; }
    double now() const { return now_; }
    // The unframed requests the ROM received, with the given opcode.
    std::vector<Bytes> requests(std::uint8_t opcode) const;

private:
    SimulatedRom rom_;
    std::vector<Event> events_;
    Bytes output_;
    double now_ = 0;
    std::size_t chunkSize_ = 0;
    std::map<std::uint8_t, Bytes> injections_;
    std::optional<std::size_t> sendLimit_;
    std::string sendFailure_;
    std::size_t sends_ = 0;
    bool lastDataTerminalReady_ = false;
    bool lastRequestToSend_ = false;
    bool bootPinLatched_ = false;
};

}  // namespace kelvara
