/*
 * Forwards each FlashTransport call unchanged to a SerialPort that it holds by reference and does
 * not own, so the port must outlive this object; framing, buffering and errors are left to the
 * port.
 */
#pragma once

#include "FlashTransport.hpp"
#include "SerialPort.hpp"

namespace kelvara {

// The flasher's line over a real serial port.
class SerialTransport final : public FlashTransport {
public:
    explicit SerialTransport(SerialPort& port) : port_(port) {}

    void send(const Bytes& bytes) override { port_.send(bytes); }
    Bytes receive() override { return port_.receive(); }
    void setLines(bool dataTerminalReady, bool requestToSend) override {
        port_.setLines(dataTerminalReady, requestToSend);
    }
    void pause(double seconds) override { port_.pause(seconds); }

private:
    SerialPort& port_;
};

}  // namespace kelvara
