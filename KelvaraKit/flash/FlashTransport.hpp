#pragma once

#include "Bytes.hpp"

namespace kelvara {

// The byte line the flasher drives: the serial port, or a simulated boot loader in tests.
class FlashTransport {
public:
    virtual ~FlashTransport() = default;
    // Writes all the bytes; a failure is the transport's own error (SerialPortError).
    virtual void send(const Bytes& bytes) = 0;
    // What has arrived and not been returned yet, possibly nothing; never waits.
    virtual Bytes receive() = 0;
    // Sets both modem-control lines in one step; true means asserted.
    virtual void setLines(bool dataTerminalReady, bool requestToSend) = 0;
    // Sleeps for that long.
    virtual void pause(double seconds) = 0;
};

}  // namespace kelvara
