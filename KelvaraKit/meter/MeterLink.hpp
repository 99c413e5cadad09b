#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Clock.hpp"
#include "FirmwareImage.hpp"
#include "MeterStatus.hpp"
#include "Usage.hpp"

namespace kelvara {

// The one object that talks to the meter, on its own serial executor (an asio
// io_context on one thread). Operations run one at a time; their waits release the
// executor to other operations, and every step after a wait re-reads the link's state.
// Completions run on the link's thread; the future forms are for the CLI and tests (never
// wait on one from a completion, and never destroy the link from one). Destruction stops
// the thread between steps: a call still waiting then never completes, and its future
// reports a broken promise.
class MeterLink {
public:
    // Which device to open: by default the first of SerialPort::candidates().
    using DeviceFinder = std::function<std::optional<std::string>()>;
    // Wall-clock seconds since the epoch (the 15-second greeting window uses it).
    using WallClock = std::function<double()>;

    static std::optional<std::string> firstCandidate();

    explicit MeterLink(DeviceFinder findDevice = &MeterLink::firstCandidate,
                       WallClock clock = &wallClockNow);
    ~MeterLink() noexcept;
    MeterLink(const MeterLink&) = delete;
    MeterLink& operator=(const MeterLink&) = delete;

    // Connects if needed, writes one line per snapshot (or one legacy line), reports status.
    void send(std::vector<UsageSnapshot> snapshots, std::function<void(MeterStatus)> completion);
    std::future<MeterStatus> send(std::vector<UsageSnapshot> snapshots);

    // Asks a version 2 meter for its test pattern; true when the request was written.
    void showTestPattern(std::function<void(bool)> completion);
    std::future<bool> showTestPattern();

    void status(std::function<void(MeterStatus)> completion);
    std::future<MeterStatus> status();

    // Installs the image through the chip's boot loader. Runs on the link's thread and
    // blocks it to the end; `progress` is called there. The completion gets absent on
    // success, else the error's description. The link is left disconnected either way.
    void update(FirmwareImage image, std::function<void(double)> progress,
                std::function<void(std::optional<std::string>)> completion);
    // The same; the future rethrows FlashError or SerialPortError.
    std::future<void> update(FirmwareImage image, std::function<void(double)> progress);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kelvara
