/*
 * Checks how a firmware image is recognised and how its file is read. FirmwareImage::from works on
 * bytes in memory: it wants a leading 0xE9 and a marker followed by a build number, and otherwise
 * gives nullopt. readFile looks only at the kind and size of the file, not at its content, and
 * reports problems by throwing FlashError. The helpers build such bytes, write them to a temporary
 * folder and turn the exception into text that can be compared.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "FirmwareImage.hpp"
#include "FlashError.hpp"
#include "TemporaryFolder.hpp"
#include "TestFirmware.hpp"

namespace kelvara {
namespace {

Bytes bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// 0xE9, then the text.
Bytes image(const std::string& text) {
    // Every byte starts as 0xE9, then the text overwrites all but the first.
    Bytes data(text.size() + 1, 0xE9);
    std::copy(text.begin(), text.end(), data.begin() + 1);
    return data;
}

TEST(FirmwareImage, FindsTheBuildAfterTheFirstMarker) {
    struct Case {
        const char* name;
        Bytes data;
        std::int64_t build;
    };
    // The 0 byte is appended by hand because a string built from a literal would end at it.
    Bytes zeroTerminated = image("header KV-FW-BUILD:0042");
    zeroTerminated.push_back(0x00);
    zeroTerminated.push_back(0x7F);
    // The number is decimal despite leading zeros and ends at the first byte that is not a digit.
    // In the broken marker case the real marker starts right where the partial match fails, so the
    // search must not skip that K.
    const Case cases[] = {
        {"leading zeros, then a 0 byte", zeroTerminated, 42},
        {"first of two markers", image("KV-FW-BUILD:7 ... KV-FW-BUILD:9"), 7},
        {"digits run to the end", image("xxKV-FW-BUILD:123"), 123},
        {"marker right after the magic", image("KV-FW-BUILD:0"), 0},
        {"largest 64-bit build", image("KV-FW-BUILD:9223372036854775807x"), 9223372036854775807},
        {"broken marker then a real one", image("KV-FW-BUILKV-FW-BUILD:5"), 5},
    };
    for (const auto& c : cases) {
        auto found = FirmwareImage::from(c.data);
        ASSERT_TRUE(found.has_value()) << c.name;
        EXPECT_EQ(found->build, c.build) << c.name;
        EXPECT_EQ(found->bytes, c.data) << c.name;
    }
}

TEST(FirmwareImage, RejectsUnusableData) {
    struct Case {
        const char* name;
        Bytes data;
    };
    Bytes zeroFirst = image("KV-FW-BUILD:42");
    zeroFirst[0] = 0x00;
    // Only the first complete marker counts: when no digits follow it, the image is rejected even
    // if a later marker has some. A number that does not fit 64 bits is rejected too, not clamped.
    const Case cases[] = {
        {"empty", {}},
        {"first byte 0x00", zeroFirst},
        {"no marker", image("just some bytes 42")},
        {"marker as the last 12 bytes", image("abc KV-FW-BUILD:")},
        {"marker followed by a letter", image("KV-FW-BUILD:x42")},
        {"number too large", image("KV-FW-BUILD:99999999999999999999")},
        {"one past the largest 64-bit build", image("KV-FW-BUILD:9223372036854775808")},
        {"marker in another case", image("kv-fw-build:42")},
        {"first marker empty, second has digits", image("KV-FW-BUILD: KV-FW-BUILD:3")},
        {"only the magic byte", Bytes{0xE9}},
        {"marker without magic", bytes("KV-FW-BUILD:42")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FirmwareImage::from(c.data), std::nullopt) << c.name;
    }
}

TEST(FirmwareImage, TestFirmwareIsAValidImageWithEveryByteValue) {
    for (std::int64_t build : {0LL, 42LL, 9223372036854775807LL}) {
        const Bytes data = testFirmware(64, build);
        EXPECT_EQ(data.size(), 64u);
        EXPECT_EQ(FirmwareImage::from(data)->build, build);
    }
    const Bytes large = testFirmware(1 << 20, 7);
    EXPECT_EQ(FirmwareImage::from(large)->build, 7);
    // Of the byte values, 0xC0 and 0xDB are the two looked for here.
    EXPECT_NE(std::find(large.begin(), large.end(), 0xC0), large.end());
    EXPECT_NE(std::find(large.begin(), large.end(), 0xDB), large.end());
    // Equal arguments must give equal bytes.
    EXPECT_EQ(large, testFirmware(1 << 20, 7));
}

std::string write(const std::filesystem::path& path, const Bytes& data) {
    // The temporary stream is closed at the end of this statement, so the data is in the file
    // before the path is returned. Opening it also empties an existing file, which lets the size
    // loop reuse one name.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    return path.string();
}

// Gives "read" when nothing was thrown, so a file accepted by mistake shows up as a wrong text.
std::string readError(const std::string& path) {
    try {
        FirmwareImage::readFile(path);
    } catch (const FlashError& error) {
        return error.description();
    }
    return "read";
}

TEST(FirmwareFile, ReadsARegularFileUpToTheFlashSize) {
    test::TemporaryFolder folder;
    // The largest size has to come last, because the link check after the loop expects that file
    // to be still there. An empty file is read without error, although from() would reject its
    // bytes.
    for (std::size_t size : {std::size_t(0), std::size_t(5000), FirmwareImage::largestFile}) {
        const Bytes data = size > 0 ? testFirmware(size, 3) : Bytes{};
        EXPECT_EQ(FirmwareImage::readFile(write(folder.root() / "fw.bin", data)), data) << size;
    }
    // A link is followed to the file it names.
    std::filesystem::create_symlink(folder.root() / "fw.bin", folder.root() / "link.bin");
    EXPECT_EQ(FirmwareImage::readFile((folder.root() / "link.bin").string()).size(),
              FirmwareImage::largestFile);
}

TEST(FirmwareFile, RefusesWhatIsNotAFirmwareFileWithoutReadingIt) {
    test::TemporaryFolder folder;
    const auto fifo = folder.root() / "fifo.bin";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer: a blocking open would wait for ever
    // This device never runs out of bytes, so reading to its end would not finish. The link to it
    // must be judged by its target.
    std::filesystem::create_symlink("/dev/zero", folder.root() / "zero.bin");
    const auto large =
        write(folder.root() / "large.bin", testFirmware(FirmwareImage::largestFile + 1, 3));
    // Never created, so opening it fails and the system's reason becomes part of the message.
    const auto missing = (folder.root() / "none.bin").string();
    struct Case {
        std::string path;
        std::string error;
    };
    const Case cases[] = {
        {folder.root().string(), folder.root().string() + " is not a firmware image file."},
        {"/dev/zero", "/dev/zero is not a firmware image file."},
        {(folder.root() / "zero.bin").string(),
         (folder.root() / "zero.bin").string() + " is not a firmware image file."},
        {fifo.string(), fifo.string() + " is not a firmware image file."},
        {large, large + " is larger than the meter's 4 MiB flash."},
        {missing, "Could not read " + missing + ": No such file or directory."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readError(c.path), c.error);
}

}  // namespace
}  // namespace kelvara
