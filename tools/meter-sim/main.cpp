// kelvara-meter-sim: plays a Kelvara meter on a pseudo-terminal. The first line of its
// output is the device path to point the app or kelvara-cli at (--device PATH); after
// that it shows, one line each, what the host sends.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>

#include "MeterSimulator.hpp"
#include "RomBootLoader.hpp"
#include "TestFirmware.hpp"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) {
    stopRequested = 1;
}

// The meter's end of the cable: the master side of a pseudo-terminal whose slave the host
// opens. We keep a slave descriptor open ourselves, so the master does not report "no
// reader" (EIO) while the host closes and reopens the device between sessions.
struct Cable {
    int master = -1;
    int heldSlave = -1;
    std::string path;

    bool open() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return false;
        const char* name = ptsname(master);
        if (!name)
            return false;
        path = name;
        heldSlave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        termios settings{};
        if (heldSlave < 0 || tcgetattr(heldSlave, &settings) != 0)
            return false;
        // Raw from the start, as the host will configure it: nothing is echoed back or
        // edited before the host opens the device.
        cfmakeraw(&settings);
        if (tcsetattr(heldSlave, TCSANOW, &settings) != 0)
            return false;
        return fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK) == 0;
    }

    // Sends the answer, waiting at most about a second for a host that is not reading
    // (or not there); what does not fit then is lost, as on a real line.
    void write(const kelvara::Bytes& bytes) {
        std::size_t position = 0;
        for (int waits = 0; position < bytes.size() && waits < 100;) {
            const ssize_t written =
                ::write(master, bytes.data() + position, bytes.size() - position);
            if (written > 0) {
                position += static_cast<std::size_t>(written);
            } else if (errno == EAGAIN || errno == EINTR) {
                pollfd wanted{master, POLLOUT, 0};
                poll(&wanted, 1, 10);
                ++waits;
            } else {
                return;
            }
        }
    }

    void unplug() {
        ::close(master);
        ::close(heldSlave);
        master = heldSlave = -1;
    }
};

// Writes a stand-in meter software image, for trying an update without the real one.
int writeTestFirmware(const std::string& path, std::int64_t build, std::size_t size) {
    const kelvara::Bytes image = kelvara::testFirmware(size, build);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    file.close();
    if (!file) {
        std::cerr << "kelvara-meter-sim: could not write " << path << ": " << std::strerror(errno)
                  << "\n";
        return 1;
    }
    std::cerr << "kelvara-meter-sim: wrote " << size << " bytes of test firmware, build " << build
              << ", to " << path << "\n";
    return 0;
}

int run(const kelvara::MeterOptions& options, const kelvara::SimulatedRom::Faults& faults,
        std::optional<int> unplugAfter) {
    Cable cable;
    if (!cable.open()) {
        std::cerr << "kelvara-meter-sim: could not open a pseudo-terminal: " << std::strerror(errno)
                  << "\n";
        return 1;
    }
    std::cout << cable.path << std::endl;

    // Each stay in the boot loader starts with a fresh chip state, the faults as chosen.
    kelvara::BootLoaderFactory bootLoader = [faults] {
        return std::make_unique<kelvara::RomBootLoader>(faults, std::cout);
    };
    kelvara::MeterSimulator meter(options, std::cout, bootLoader);
    std::cerr << "kelvara-meter-sim: "
              << (options.isSilent ? std::string("silent meter")
                                   : "meter v=" + std::to_string(options.version) +
                                         " fw=" + std::to_string(options.build))
              << " on " << cable.path << " (Ctrl-C ends)\n";

    kelvara::Bytes buffer(4096);
    while (!stopRequested) {
        pollfd wanted{cable.master, POLLIN, 0};
        const int ready = poll(&wanted, 1, 200);
        if (ready <= 0)
            continue;
        if (!(wanted.revents & POLLIN)) {
            usleep(50'000);  // a hang-up without data: wait for the host to come back
            continue;
        }
        const ssize_t count = ::read(cable.master, buffer.data(), buffer.size());
        if (count < 1)
            continue;
        const kelvara::Bytes received(buffer.begin(), buffer.begin() + count);
        const kelvara::Bytes answer = meter.input(received);
        if (!answer.empty())
            cable.write(answer);
        if (unplugAfter && meter.usageLines() >= *unplugAfter) {
            cable.unplug();
            std::cout << "unplugged after " << meter.usageLines() << " usage lines" << std::endl;
            return 0;
        }
    }
    cable.unplug();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Line by line even into a pipe: whoever reads us follows the session live.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    CLI::App app{"kelvara-meter-sim: a Kelvara meter on a pseudo-terminal"};
    kelvara::MeterOptions options;
    std::optional<int> unplugAfter;
    app.add_option("--version", options.version, "Protocol version the meter announces (1: legacy)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--build", options.build, "Firmware build the meter announces")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--silent", options.isSilent, "Never answer the greeting (very old firmware)");
    app.add_option("--unplug-after", unplugAfter, "Close the device after N usage lines")
        ->check(CLI::PositiveNumber);

    kelvara::SimulatedRom::Faults faults;
    std::optional<std::uint32_t> refusedBlock;
    app.add_option("--rom-unanswered-resets", faults.unansweredResets,
                   "Boot loader: leave SYNC unanswered after the first N resets")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--rom-refuse-block", refusedBlock,
                   "Boot loader: refuse this flash block (from 0) as corrupted...");
    app.add_option("--rom-refusals", faults.blockRefusals, "...this many times (default 1)")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--rom-wrong-digest", faults.wrongDigest, "Boot loader: report a wrong MD5");
    app.add_flag("--rom-upper-case-digest", faults.upperCaseDigest,
                 "Boot loader: report the MD5 in upper case");
    app.add_option("--rom-chip-id", faults.chipId, "Boot loader: the chip id it reports (13)");
    app.add_flag("--rom-silent", faults.silent, "Boot loader: never answer anything");

    std::string firmwarePath;
    std::int64_t firmwareBuild = 2;
    std::size_t firmwareSize = 1 << 20;
    app.add_option("--write-test-firmware", firmwarePath,
                   "Write a test firmware image to this file and exit");
    app.add_option("--firmware-build", firmwareBuild, "The build the test firmware carries (2)")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--firmware-size", firmwareSize, "The test firmware's size in bytes (1 MiB)")
        ->check(CLI::Range(std::size_t(64), std::size_t(4 << 20)));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int code = app.exit(error);
        return code == 0 ? 0 : 2;
    }
    if (!firmwarePath.empty()) {
        return writeTestFirmware(firmwarePath, firmwareBuild, firmwareSize);
    }
    if (refusedBlock) {
        faults.refusedBlock = refusedBlock;
        faults.blockRefusals = std::max(faults.blockRefusals, 1);
    }

    struct sigaction action {};
    action.sa_handler = requestStop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    return run(options, faults, unplugAfter);
}
