#include <gtest/gtest.h>

#include <utility>

#include "FlashError.hpp"
#include "FlashTransport.hpp"
#include "MeterFlasher.hpp"
#include "SerialLineChip.hpp"
#include "TestFirmware.hpp"

namespace kelvara {
namespace {

// The chip behind a line without modem-control lines, on a clock that pause() moves, with
// a host that is held up for `holdUp` seconds before every block it writes (a busy machine
// does that to the flasher, or to the simulated meter reading the line).
class HeldUpLine final : public FlashTransport {
public:
    HeldUpLine(SimulatedRom::Faults faults, double holdUp) : chip_(faults), holdUp_(holdUp) {}

    void send(const Bytes& bytes) override {
        const bool block = bytes.size() > 2 && bytes[0] == 0xC0 && bytes[1] == 0x00 &&
                           bytes[2] == 0x03;  // a flashData request
        if (block)
            now_ += holdUp_;
        auto output = chip_.input(bytes, now_);
        reply_.insert(reply_.end(), output.reply.begin(), output.reply.end());
    }
    Bytes receive() override { return std::exchange(reply_, {}); }
    void setLines(bool, bool) override {}  // a pseudo-terminal has none
    void pause(double seconds) override { now_ += seconds; }

    const SerialLineChip& chip() const { return chip_; }

private:
    SerialLineChip chip_;
    double holdUp_;
    double now_ = 0;
    Bytes reply_;
};

// A silence before a block is the host being slow, not its reset sequence: the write goes
// on. The reset sequence's silence before a sync still resets the chip, which a chip that
// answers only after its second reset needs.
TEST(SerialLineChip, AHostHeldUpBetweenBlocksStillInstallsTheImage) {
    struct Case {
        const char* name;
        int unansweredResets;
    };
    const Case cases[] = {{"a chip that answers at once", 0},
                          {"a chip that answers after two resets", 2}};
    const Bytes image = testFirmware(16 * 1024 + 100, 7);
    for (const auto& c : cases) {
        SimulatedRom::Faults faults;
        faults.unansweredResets = c.unansweredResets;
        HeldUpLine line(faults, 2 * SerialLineChip::resetSilence);
        std::string error;
        try {
            MeterFlasher(line).flash(image, MeterFlasher::applicationOffset, {});
        } catch (const FlashError& failure) {
            error = failure.description();
        }
        EXPECT_EQ(error, "") << c.name;
        EXPECT_EQ(line.chip().rom().bootLoaderResets(), c.unansweredResets + 1) << c.name;
        const auto written = line.chip().rom().verifiedRegion();
        ASSERT_TRUE(written.has_value()) << c.name;
        EXPECT_EQ(written->offset, MeterFlasher::applicationOffset) << c.name;
        EXPECT_EQ(written->size, image.size()) << c.name;
    }
}

}  // namespace
}  // namespace kelvara
