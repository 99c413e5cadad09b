#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Bytes.hpp"
#include "SerialCalls.hpp"

namespace kelvara {

// A failure of the serial device; description() is the complete text the user sees.
class SerialPortError : public std::runtime_error {
public:
    explicit SerialPortError(const std::string& description) : std::runtime_error(description) {}
    std::string description() const { return what(); }
};

// The byte channel to the meter: a raw, non-blocking POSIX terminal at a fixed speed.
// Exactly one owner at a time; destruction closes the device.
class SerialPort final {
public:
    static constexpr std::string_view devicePrefix = "ttyACM";  // the chip's USB CDC-ACM serial

    // Device paths that may be the meter, in the order to try them: entries of `folder`
    // whose names begin with devicePrefix, in byte order.
    static std::vector<std::string> candidates(const std::filesystem::path& folder = "/dev");

    SerialPort(const std::string& path, int baudRate);  // throws SerialPortError
    // The same, making its system calls through `calls` (which must outlive the port).
    SerialPort(const std::string& path, int baudRate, const SerialCalls& calls);
    ~SerialPort() noexcept;
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    const std::string& path() const { return path_; }
    int descriptor() const { return descriptor_; }

    // Text lines: true when every byte went out, false when the device stayed busy
    // for about 200 ms; throws SerialPortError on any other write error.
    bool write(const std::string& text);
    // Everything buffered now, as UTF-8 text with invalid bytes replaced by U+FFFD.
    std::string read();

    // The byte line the flasher drives.
    // All the bytes, waiting up to about 2 s for each chunk the device accepts; throws
    // SerialPortError when it takes nothing for that long or on any write error.
    void send(const Bytes& bytes);
    // Everything buffered now, read in 4,096-byte steps; never waits, never fails. A device
    // that keeps sending is cut off after 256 KiB, the rest left for the next call.
    Bytes receive();
    void setLines(bool dataTerminalReady, bool requestToSend);
    void pause(double seconds);

private:
    [[noreturn]] void failClosing(const char* what, int error);

    std::string path_;
    const SerialCalls* calls_;
    int descriptor_ = -1;
};

}  // namespace kelvara
