/*
 * Installs a firmware file on the meter and reports progress on stderr. The file is read, checked
 * for size and parsed into an image before a link is made, so an unsuitable file is refused
 * without contacting the device. The update then runs through MeterLink, which calls back into the
 * progress bar while this command waits for the result.
 */
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "Commands.hpp"
#include "FirmwareImage.hpp"
#include "FlashError.hpp"
#include "MeterFlasher.hpp"
#include "MeterLink.hpp"
#include "SerialPort.hpp"

namespace kelvara::cli {

namespace {

struct FlashOptions {
    std::string firmware;
    std::string device;
};

// A bar on stderr, redrawn in place only when the whole percentage changes.
class ProgressBar {
public:
    // Truncates to a whole percentage and returns early if it is already drawn. A fraction of
    // 0.427 gives 42, and 42 * 40 / 100 fills 16 of the 40 places.
    void show(double fraction) {
        const int percent = static_cast<int>(fraction * 100);
        if (percent == shown_) {
            return;
        }
        shown_ = percent;
        constexpr int width = 40;
        const int filled = percent * width / 100;
        std::cerr << "\rWriting [" << std::string(filled, '#') << std::string(width - filled, '.')
                  << "] " << percent << "%" << std::flush;
    }
    // Ends the redrawn line so that the next message starts on its own line. If nothing was drawn,
    // no empty line appears.
    void finish() {
        if (shown_ >= 0) {
            std::cerr << "\n";
        }
    }

private:
    // -1 matches no real percentage, so the first call draws even at 0%.
    int shown_ = -1;
};

int flash(const FlashOptions& options) {
    Bytes bytes;
    try {
        bytes = FirmwareImage::readFile(options.firmware);
        MeterFlasher::checkFits(bytes.size(), MeterFlasher::applicationOffset);
    } catch (const FlashError& error) {
        std::cerr << "kelvara-cli: " << error.description() << "\n";
        return 1;
    }
    const auto image = FirmwareImage::from(bytes);
    if (!image) {
        std::cerr << "kelvara-cli: " << options.firmware
                  << " is not Kelvara meter software (it must begin with the byte 0xE9 and "
                     "carry its build number after \"KV-FW-BUILD:\")\n";
        return 1;
    }

    MeterLink::DeviceFinder finder = &MeterLink::firstCandidate;
    if (!options.device.empty()) {
        // The finder owns a copy of the path and returns it without searching for a device.
        finder = [device = options.device] { return std::optional<std::string>(device); };
    }
    MeterLink link(finder);
    std::cerr << "Installing build " << image->build << " (" << image->bytes.size()
              << " bytes) on the meter\n";
    // Shared with the progress callback, so the bar exists for as long as the link may hold that
    // callback.
    auto bar = std::make_shared<ProgressBar>();
    try {
        // get waits for the update and rethrows its failure here, where both error types end in
        // exit code 1.
        link.update(*image, [bar](double fraction) { bar->show(fraction); }).get();
    } catch (const FlashError& error) {
        bar->finish();
        std::cerr << error.description() << "\n";
        return 1;
    } catch (const SerialPortError& error) {
        bar->finish();
        std::cerr << error.description() << "\n";
        return 1;
    }
    bar->finish();
    std::cout << "The meter now has build " << image->build << ".\n";
    return 0;
}

}  // namespace

void addFlash(CLI::App& app, Runner& run) {
    auto options = std::make_shared<FlashOptions>();
    auto* command = app.add_subcommand(
        "flash", "Install new software on the meter through its chip's boot loader");
    command->add_option("FIRMWARE", options->firmware, "the meter software image (.bin)")
        ->required();
    command->add_option("--device", options->device,
                        "the meter's serial device (default: the first one found)");
    command->callback([&run, options] { run = [options] { return flash(*options); }; });
}

}  // namespace kelvara::cli
