#include "FirmwareImage.hpp"

#include "FileDescriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "FlashError.hpp"

namespace kelvara {

namespace {

// The first byte of every application image in the chip maker's format.
constexpr std::uint8_t imageMagic = 0xE9;

[[noreturn]] void failReading(const std::string& path, int error) {
    throw FlashError("Could not read " + path + ": " + std::strerror(error) + ".");
}

[[noreturn]] void failTooLarge(const std::string& path) {
    throw FlashError(path + " is larger than the meter's 4 MiB flash.");
}

}  // namespace

Bytes FirmwareImage::readFile(const std::string& path) {
    // Non-blocking, so that a FIFO without a writer cannot hold the open; the type is
    // then checked on what was opened, not on the name, which may change meanwhile.
    const int opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (opened < 0)
        failReading(path, errno);
    const FileDescriptor file(opened);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        failReading(path, errno);
    if (!S_ISREG(info.st_mode))
        throw FlashError(path + " is not a firmware image file.");
    if (info.st_size < 0 || std::uintmax_t(info.st_size) > largestFile)
        failTooLarge(path);

    // One byte more than the file's size shows its end; a file that grew after the size
    // was taken is read on, up to one byte past the limit.
    Bytes bytes(std::size_t(info.st_size) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (filled > largestFile)
                failTooLarge(path);
            bytes.resize(largestFile + 1);
        }
        const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            failReading(path, errno);
        if (got == 0)
            break;
        filled += std::size_t(got);
    }
    bytes.resize(filled);
    return bytes;
}

std::optional<FirmwareImage> FirmwareImage::from(const Bytes& data) {
    if (data.empty() || data.front() != imageMagic) {
        return std::nullopt;
    }
    auto found = std::search(data.begin(), data.end(), marker.begin(), marker.end());
    if (found == data.end()) {
        return std::nullopt;
    }
    constexpr auto limit = std::numeric_limits<std::int64_t>::max();
    std::int64_t build = 0;
    auto digit = found + std::ptrdiff_t(marker.size());
    const auto firstDigit = digit;
    for (; digit != data.end() && *digit >= '0' && *digit <= '9'; ++digit) {
        const int value = *digit - '0';
        if (build > (limit - value) / 10) {
            return std::nullopt;
        }
        build = build * 10 + value;
    }
    if (digit == firstDigit) {
        return std::nullopt;
    }
    return FirmwareImage{data, build};
}

}  // namespace kelvara
