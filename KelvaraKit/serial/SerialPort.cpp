#include "SerialPort.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "Utf8.hpp"

namespace kelvara {

namespace {

// Text lines may wait 20 × 10 ms for a busy device, then they are dropped.
constexpr int textWaits = 20;
constexpr useconds_t textWaitMicroseconds = 10'000;
// Boot-loader packets may wait 2,000 × 1 ms for each chunk the device accepts.
constexpr int byteWaits = 2'000;
constexpr useconds_t byteWaitMicroseconds = 1'000;

constexpr std::size_t readChunk = 4'096;
// One drain stops here even if the device keeps sending, so a device flooding the line
// cannot keep the caller reading (and growing the result) forever; the rest stays
// buffered for the next call.
constexpr std::size_t maximumDrain = 256 * 1'024;

bool isBusy(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

std::string failure(const char* what, const std::string& path, int error) {
    return what + path + ": " + std::strerror(error);
}

}  // namespace

std::vector<std::string> SerialPort::candidates(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator entry(folder, error);
    if (error)
        return {};
    std::vector<std::string> names;
    for (const std::filesystem::directory_iterator end; entry != end; entry.increment(error)) {
        if (error)
            return {};
        std::string name = entry->path().filename().string();
        if (name.starts_with(devicePrefix))
            names.push_back(std::move(name));
    }
    if (error)
        return {};
    std::sort(names.begin(), names.end());
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const auto& name : names)
        paths.push_back((folder / name).string());
    return paths;
}

SerialPort::SerialPort(const std::string& path, int baudRate)
    : SerialPort(path, baudRate, SerialCalls::system()) {}

SerialPort::SerialPort(const std::string& path, int baudRate, const SerialCalls& calls)
    : path_(path), calls_(&calls) {
    // O_CLOEXEC keeps the meter's descriptor out of programs we might start.
    descriptor_ = calls_->open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor_ < 0)
        throw SerialPortError(failure("Could not open ", path_, errno));

    termios settings{};
    if (calls_->tcgetattr(descriptor_, &settings) != 0) {
        failClosing("Could not read settings of ", errno);
    }
    cfmakeraw(&settings);
    if (cfsetspeed(&settings, static_cast<speed_t>(baudRate)) != 0) {
        failClosing("Could not configure ", errno);
    }
    if (calls_->tcsetattr(descriptor_, TCSANOW, &settings) != 0) {
        failClosing("Could not configure ", errno);
    }
}

void SerialPort::failClosing(const char* what, int error) {
    calls_->close(descriptor_);
    descriptor_ = -1;
    throw SerialPortError(failure(what, path_, error));
}

SerialPort::~SerialPort() noexcept {
    if (descriptor_ >= 0)
        calls_->close(descriptor_);
}

bool SerialPort::write(const std::string& text) {
    std::size_t position = 0;
    int waits = 0;
    while (position < text.size()) {
        const ssize_t written =
            calls_->write(descriptor_, text.data() + position, text.size() - position);
        if (written > 0) {
            position += static_cast<std::size_t>(written);
            continue;
        }
        const int error = written < 0 ? errno : EAGAIN;  // nothing taken: the device is busy
        if (!isBusy(error)) {
            throw SerialPortError(failure("Could not write to ", path_, error));
        }
        // The count covers the whole call: a device that takes a byte now and then
        // still gives up after about 200 ms.
        if (waits == textWaits)
            return false;
        ++waits;
        calls_->usleep(textWaitMicroseconds);
    }
    return true;
}

void SerialPort::send(const Bytes& bytes) {
    std::size_t position = 0;
    int waits = 0;
    while (position < bytes.size()) {
        const ssize_t written =
            calls_->write(descriptor_, bytes.data() + position, bytes.size() - position);
        if (written > 0) {
            position += static_cast<std::size_t>(written);
            waits = 0;
            continue;
        }
        const int error = written < 0 ? errno : EAGAIN;
        if (!isBusy(error) || waits == byteWaits) {
            throw SerialPortError(failure("Could not write to ", path_, error));
        }
        ++waits;
        calls_->usleep(byteWaitMicroseconds);
    }
}

Bytes SerialPort::receive() {
    Bytes result;
    std::uint8_t buffer[readChunk];
    while (result.size() < maximumDrain) {
        const ssize_t count = calls_->read(descriptor_, buffer, sizeof buffer);
        if (count < 1)
            break;
        result.insert(result.end(), buffer, buffer + count);
    }
    return result;
}

std::string SerialPort::read() {
    return Utf8::repaired(receive());
}

void SerialPort::setLines(bool dataTerminalReady, bool requestToSend) {
    const int bits = (dataTerminalReady ? TIOCM_DTR : 0) | (requestToSend ? TIOCM_RTS : 0);
    calls_->setModemLines(descriptor_, bits);
}

void SerialPort::pause(double seconds) {
    // Clamped to what usleep can express; callers pass fractions of a second.
    const double microseconds = std::clamp(seconds * 1'000'000, 0.0, 4'294'967'295.0);
    calls_->usleep(static_cast<useconds_t>(microseconds));
}

}  // namespace kelvara
