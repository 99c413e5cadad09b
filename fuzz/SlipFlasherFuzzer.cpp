// The flasher's side of the boot-loader line, fed by a device that answers anything: the
// input is a script of replies, one released after each request the flasher sends, each
// arriving in two pieces. A reply may also cut the line (the meter unplugged mid-update),
// as the end of the script does after one request left unanswered.
// The update must end in success or in one of its errors, never in a crash, a hang or
// another exception, and SLIP decoding must keep its framing rules on the raw bytes.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <exception>

#include "FlashError.hpp"
#include "MeterFlasher.hpp"
#include "SerialPort.hpp"
#include "Slip.hpp"

namespace {

using kelvara::Bytes;

constexpr std::uint8_t cutTheLine = 0xFF;  // a reply length that means: unplugged

class ScriptedLine final : public kelvara::FlashTransport {
public:
    ScriptedLine(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    void send(const Bytes& bytes) override {
        if (bytes.empty() || bytes.front() != 0xC0 || bytes.back() != 0xC0)
            std::abort();  // every request is one whole frame
        if (cut_)
            throw kelvara::SerialPortError("Could not write to /dev/ttyACM0: Input/output error");
        // When the script is over the device stays silent for one request (a time-out),
        // then goes away: waiting out every later time-out would teach the fuzzer nothing.
        const bool over = at_ + 2 > size_;
        if (over && !silent_) {
            silent_ = true;
            return;
        }
        const std::size_t length = over ? cutTheLine : data_[at_];
        if (length == cutTheLine) {
            cut_ = true;
            throw kelvara::SerialPortError("Could not write to /dev/ttyACM0: Input/output error");
        }
        const std::size_t split = data_[at_ + 1];
        at_ += 2;
        const std::size_t available = std::min(length, size_ - at_);
        const std::size_t first = available == 0 ? 0 : split % (available + 1);
        pending_.emplace_back(data_ + at_, data_ + at_ + first);
        pending_.emplace_back(data_ + at_ + first, data_ + at_ + available);
        at_ += available;
    }

    Bytes receive() override {
        if (pending_.empty())
            return {};
        Bytes piece = std::move(pending_.front());
        pending_.pop_front();
        return piece;
    }

    void setLines(bool, bool) override {}

    void pause(double seconds) override {
        if (!std::isfinite(seconds) || seconds < 0 || seconds > 60)
            std::abort();
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 1;  // byte 0 chooses the image
    std::deque<Bytes> pending_;
    bool cut_ = false;
    bool silent_ = false;
};

void checkSlip(const std::uint8_t* data, std::size_t size) {
    Bytes buffer;
    for (std::size_t at = 0; at < size; at += 97) {
        buffer.insert(buffer.end(), data + at, data + std::min(size, at + 97));
        for (const Bytes& frame : kelvara::SLIP::decode(buffer)) {
            Bytes encoded = kelvara::SLIP::encode(frame);
            auto again = kelvara::SLIP::decode(encoded);
            if (frame.empty() || again.size() != 1 || again[0] != frame || !encoded.empty())
                std::abort();
        }
        // What is left is at most the start of one frame.
        if (std::count(buffer.begin(), buffer.end(), 0xC0) > 1)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkSlip(data, size);
    if (size == 0)
        return 0;

    // One to three blocks of image.
    Bytes image(1 + data[0] * 12);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 7);
    image[0] = 0xE9;

    ScriptedLine line(data, size);
    kelvara::MeterFlasher flasher(line);
    double last = -1;
    try {
        flasher.flash(image, kelvara::MeterFlasher::applicationOffset, [&](double progress) {
            if (!(progress >= 0 && progress <= 1 && progress > last))
                std::abort();
            last = progress;
        });
    } catch (const kelvara::FlashError&) {
    } catch (const kelvara::SerialPortError&) {
    }
    return 0;
}
