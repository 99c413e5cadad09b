// FirmwareImage::from on any file: never fails otherwise than by giving no image, and an
// image it gives is the whole input, starts with the magic byte and carries the number
// written after the first build marker.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FirmwareImage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const kelvara::Bytes bytes(data, data + size);
    const auto image = kelvara::FirmwareImage::from(bytes);
    if (!image)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto marker = text.find(kelvara::FirmwareImage::marker);
    if (image->bytes != bytes || data[0] != 0xE9 || marker == std::string_view::npos ||
        image->build < 0) {
        std::abort();
    }
    // The digits after the marker, read back from the build, are those in the file (leading
    // zeros aside).
    std::string_view digits = text.substr(marker + kelvara::FirmwareImage::marker.size());
    digits = digits.substr(0, digits.find_first_not_of("0123456789"));
    const auto significant = digits.find_first_not_of('0');
    const std::string_view expected =
        significant == std::string_view::npos ? "0" : digits.substr(significant);
    if (digits.empty() || std::to_string(image->build) != expected)
        std::abort();
    return 0;
}
