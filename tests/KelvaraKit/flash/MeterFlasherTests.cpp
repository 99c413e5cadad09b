/*
 * Runs the flasher against a simulated chip and checks what it sent, which line changes and pauses
 * it made, and what ended up in flash. Each run goes from a reset into the boot loader through
 * sync, chip check, register writes and flash setup to the data blocks, the digest and a reset
 * back into the application. The simulated chip logs these as events on its own clock, and the
 * helpers filter that log into requests, opcodes and line patterns, so timing is checked without
 * real waiting. Every flash run gets a fresh chip, so no state passes between runs. Some tests
 * count requests or calls by position, so a new step in the procedure shifts their numbers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

#include "MeterFlasher.hpp"
#include "SerialPort.hpp"
#include "SimulatedChipTransport.hpp"
#include "Slip.hpp"

namespace kelvara {
namespace {

using Event = SimulatedChipTransport::Event;
using Faults = SimulatedRom::Faults;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Expected bytes are written out by hand, as hexadecimal pairs separated by blanks.
Bytes hex(std::string_view text) {
    // Digits must come in pairs: two characters are taken at a time, so "C0 01" gives 0xC0 and
    // 0x01. Text that is not hexadecimal makes std::stoi throw, which fails the test.
    Bytes bytes;
    for (std::size_t i = 0; i < text.size();) {
        if (std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        bytes.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return bytes;
}

Bytes repeat(std::uint8_t byte, std::size_t count) {
    return Bytes(count, byte);
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// An image of `size` bytes with a recognisable pattern; the first byte is the image magic.
Bytes patternImage(std::size_t size) {
    // The size must be at least 1, because the first byte is written unconditionally below.
    Bytes image(size);
    for (std::size_t i = 0; i < size; ++i) {
        // i * 7 alone repeats every 256 bytes, which would make all 1024-byte blocks alike and
        // hide swapped blocks. The i / 256 term sets them apart: byte 1024 is 0 + 4 + 3 = 7, while
        // byte 2048 is 0 + 8 + 3 = 11.
        image[i] = static_cast<std::uint8_t>(i * 7 + i / 256 + 3);
    }
    image[0] = 0xE9;
    return image;
}

// A chip with some faults: faults([](Faults& f) { f.chipId = 5; }).
template <typename Edit>
Faults faults(Edit edit) {
    Faults chosen;
    edit(chosen);
    return chosen;
}

// error stays empty when the update returned normally. progress holds the reported values in
// order, including those reported before a failure.
struct Outcome {
    std::optional<std::string> error;
    std::vector<double> progress;
};

// Turns a FlashError into data so that a test can compare the message and the progress together.
// Only FlashError is caught here; tests about other exceptions call MeterFlasher themselves.
Outcome flash(SimulatedChipTransport& chip, const Bytes& image) {
    Outcome outcome;
    try {
        MeterFlasher(chip).flash(image, MeterFlasher::applicationOffset,
                                 [&](double done) { outcome.progress.push_back(done); });
    } catch (const FlashError& error) {
        outcome.error = error.description();
    }
    return outcome;
}

// One entry for each send the chip accepted, in wire form with delimiters and escapes. A send that
// throws leaves no entry, which the test of transport failures relies on.
std::vector<Bytes> sends(const SimulatedChipTransport& chip) {
    std::vector<Bytes> sent;
    for (const auto& event : chip.events()) {
        if (event.kind == Event::Kind::send) {
            sent.push_back(event.bytes);
        }
    }
    return sent;
}

// The opcode of every framed request, in the order sent.
std::vector<int> sentOpcodes(const SimulatedChipTransport& chip) {
    std::vector<int> opcodes;
    for (const auto& bytes : sends(chip)) {
        // Byte 0 is the opening 0xC0 and byte 1 the direction 0x00, so the opcode is at index 2.
        // at() throws if something shorter than a request was sent.
        opcodes.push_back(bytes.at(2));
    }
    return opcodes;
}

// Line changes as "DTR RTS" pairs of 0 and 1, with their simulated times.
struct Lines {
    std::string state;
    double at;
};

std::vector<Lines> lineChanges(const SimulatedChipTransport& chip) {
    std::vector<Lines> changes;
    for (const auto& event : chip.events()) {
        if (event.kind == Event::Kind::lines) {
            // DTR comes first: "10" is DTR on with RTS off, and "01" the reverse. The expected
            // patterns depend on this order.
            changes.push_back({std::string(event.dataTerminalReady ? "1" : "0") +
                                   (event.requestToSend ? "1" : "0"),
                               event.at});
        }
    }
    return changes;
}

std::string linePattern(const std::vector<Lines>& changes) {
    std::string pattern;
    for (const auto& change : changes) {
        pattern += (pattern.empty() ? "" : " ") + change.state;
    }
    return pattern;
}

// The five line states that bring the chip into its boot loader. Tests append " 01 00", an RTS
// pulse with DTR off, where they expect the reset back into the application; its absence means the
// chip was left as it was.
const std::string resetPattern = "00 10 11 01 00";
const char* const noLoader =
    "The meter didn't go into update mode. Unplug it, plug it back in and try again.";
const char* const wrongChip = "This doesn't look like a Kelvara, so it has been left alone.";
const char* const notIntact = "The meter's software didn't arrive intact. Try again.";
const char* const stopped = "The meter stopped responding during the update.";

// --- Framing and helpers ---------------------------------------------------------------

TEST(SLIP, EncodeEscapesBothSpecialBytesAndFramesEachSide) {
    EXPECT_EQ(SLIP::encode(hex("01 C0 DB 02")), hex("C0 01 DB DC DB DD 02 C0"));
    // An empty payload still gets both delimiters.
    EXPECT_EQ(SLIP::encode({}), hex("C0 C0"));
}

// decode works on the caller's buffer: it returns the finished frames and removes them, leaving an
// unfinished tail for the next read. Both results are checked for every case.
TEST(SLIP, DecodeTakesCompleteFramesAndKeepsTheRest) {
    struct Case {
        const char* name;
        const char* buffer;
        std::vector<const char*> frames;
        const char* rest;
    };
    // A 0xC0 directly after an opening one counts as a new opening byte, not as the end of an
    // empty frame. That is why "C0 C0 05 06 C0" still yields 05 06, and why three delimiters leave
    // one behind. Noise goes only once a later delimiter completes something: "02 C0" stays whole
    // because its 0xC0 may open a frame still to come.
    const Case cases[] = {
        {"escaped frame", "C0 01 DB DC DB DD 02 C0", {"01 C0 DB 02"}, ""},
        {"noise and empty frame dropped", "41 42 43 C0 C0 05 06 C0", {"05 06"}, ""},
        {"half a frame kept", "C0 01 02 C0 C0 03 04", {"01 02"}, "C0 03 04"},
        {"only an opening byte", "C0", {}, "C0"},
        {"noise without frame kept", "41 42", {}, "41 42"},
        {"two frames in a row", "C0 01 C0 C0 02 C0", {"01", "02"}, ""},
        // Each frame has its own opening byte: a closing byte does not open the next one.
        {"no shared delimiter", "C0 01 C0 02 C0", {"01"}, "02 C0"},
        {"unexpected escape is 0xDB", "C0 DB 41 07 C0", {"DB 07"}, ""},
        {"escape at the end gives nothing", "C0 01 DB C0", {"01"}, ""},
        {"empty frames only", "C0 C0 C0", {}, "C0"},
    };
    for (const auto& c : cases) {
        Bytes buffer = hex(c.buffer);
        std::vector<Bytes> expected;
        for (const auto* frame : c.frames) {
            expected.push_back(hex(frame));
        }
        EXPECT_EQ(SLIP::decode(buffer), expected) << c.name;
        EXPECT_EQ(buffer, hex(c.rest)) << c.name;
    }
}

TEST(UInt32LittleEndian, ReadsFourBytesOrGivesZero) {
    const Bytes bytes = hex("01 02 03 04 05");
    EXPECT_EQ(uint32LittleEndian(bytes, 0), 0x04030201u);
    EXPECT_EQ(uint32LittleEndian(bytes, 1), 0x05040302u);
    // Offset 2 would need bytes 2 to 5, but the last index is 4. A short read gives the same 0 as
    // four zero bytes, so callers can't tell them apart.
    EXPECT_EQ(uint32LittleEndian(bytes, 2), 0u);
    EXPECT_EQ(uint32LittleEndian(bytes, 9), 0u);
    EXPECT_EQ(uint32LittleEndian(hex("FF FF FF FF"), 0), 0xFFFFFFFFu);
}

// The numbers go out on the wire, and the names appear in messages to the user such as
// "(flashData, code 7)", so changing either has visible effects.
TEST(RomLoaderCommand, RawValuesAndNamesAreTheProtocols) {
    using C = RomLoader::Command;
    const std::pair<C, std::pair<int, const char*>> cases[] = {
        {C::flashBegin, {0x02, "flashBegin"}},
        {C::flashData, {0x03, "flashData"}},
        {C::sync, {0x08, "sync"}},
        {C::writeRegister, {0x09, "writeRegister"}},
        {C::readRegister, {0x0A, "readRegister"}},
        {C::setFlashParameters, {0x0B, "setFlashParameters"}},
        {C::attachFlash, {0x0D, "attachFlash"}},
        {C::flashMD5, {0x13, "flashMD5"}},
        {C::securityInfo, {0x14, "securityInfo"}},
    };
    for (const auto& [command, expected] : cases) {
        EXPECT_EQ(static_cast<int>(command), expected.first);
        EXPECT_EQ(RomLoader::name(command), expected.second);
    }
}

// --- Request bytes ---------------------------------------------------------------------

TEST(MeterFlasher, SendsEveryRequestByteForByte) {
    SimulatedChipTransport chip;
    // A single image byte keeps the run to the minimum of one block, so every request can be
    // listed: 14 in all, with the only data block at index 12.
    const auto outcome = flash(chip, hex("E9"));
    ASSERT_EQ(outcome.error, std::nullopt);

    // The common start of the register writes: direction 00, opcode 09, body length 0x0010 = 16
    // and an empty checksum field. Each row adds four little-endian words, beginning with the
    // address and the value, so "18 1C 0B 60" is register 0x600B1C18.
    const std::string reg = "C0 00 09 10 00 00 00 00 00 ";
    const std::vector<Bytes> expected = {
        cat({hex("C0 00 08 24 00 00 00 00 00 07 07 12 20"), repeat(0x55, 32), hex("C0")}),
        hex("C0 00 14 00 00 00 00 00 00 C0"),
        hex(reg + "18 1C 0B 60 A1 3A D8 50 FF FF FF FF 00 00 00 00 C0"),
        hex(reg + "00 1C 0B 60 00 00 00 00 FF FF FF FF 00 00 00 00 C0"),
        hex(reg + "18 1C 0B 60 00 00 00 00 FF FF FF FF 00 00 00 00 C0"),
        hex(reg + "20 1C 0B 60 A1 3A D8 50 FF FF FF FF 00 00 00 00 C0"),
        hex("C0 00 0A 04 00 00 00 00 00 1C 1C 0B 60 C0"),
        // The simulated chip's super watchdog configuration is 0x1234: bit 18 is added.
        hex(reg + "1C 1C 0B 60 34 12 04 00 FF FF FF FF 00 00 00 00 C0"),
        hex(reg + "20 1C 0B 60 00 00 00 00 FF FF FF FF 00 00 00 00 C0"),
        hex("C0 00 0D 08 00 00 00 00 00 00 00 00 00 00 00 00 00 C0"),
        hex("C0 00 0B 18 00 00 00 00 00 00 00 00 00 00 00 40 00 00 00 01 00 "
            "00 10 00 00 00 01 00 00 FF FF 00 00 C0"),
        hex("C0 00 02 14 00 00 00 00 00 04 00 00 00 01 00 00 00 00 04 00 00 "
            "00 00 01 00 00 00 00 00 C0"),
        // Checksum 0xEF ^ 0xE9 ^ 1023 x 0xFF = 0xF9; the image byte is padded with 0xFF.
        cat({hex("C0 00 03 10 04 F9 00 00 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
             hex("E9"), repeat(0xFF, 1023), hex("C0")}),
        hex("C0 00 13 10 00 00 00 00 00 00 00 01 00 04 00 00 00 00 00 00 00 00 00 00 00 C0"),
    };
    const auto sent = sends(chip);
    // Must stop the test on a mismatch, since the loop indexes expected by the position in sent.
    ASSERT_EQ(sent.size(), expected.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i], expected[i]) << "request " << i;
    }
    // The bytes on the wire are right by now; these two lines check that the simulated chip also
    // ended up with the intended register contents. 0x1234 with bit 18 (0x40000) set is 0x41234.
    EXPECT_EQ(chip.rom().registerValue(0x600B1C00), 0u);
    EXPECT_EQ(chip.rom().registerValue(0x600B1C1C), 0x41234u);
}

// Length and checksum are those of the unescaped data. The header still says 0x0410 = 16 + 1024
// bytes, although 0xC0 and 0xDB each take two bytes on the wire.
TEST(MeterFlasher, EscapesSpecialBytesInsideABlock) {
    SimulatedChipTransport chip;
    ASSERT_EQ(flash(chip, hex("E9 C0 DB 01")).error, std::nullopt);

    // Checksum 0xEF ^ 0xE9 ^ 0xC0 ^ 0xDB ^ 0x01 = 0x1C (the 1020 padding bytes cancel out).
    const Bytes expected = cat({hex("C0 00 03 10 04 1C 00 00 00 00 04 00 00 00 00 00 00 "
                                    "00 00 00 00 00 00 00 00 E9 DB DC DB DD 01"),
                                repeat(0xFF, 1020), hex("C0")});
    // Twelve requests come before the first block, so it is at index 12.
    EXPECT_EQ(sends(chip).at(12), expected);
    const Bytes& memory = chip.rom().flash();
    EXPECT_EQ(Bytes(memory.begin() + 0x10000, memory.begin() + 0x10004), hex("E9 C0 DB 01"));
}

// --- The whole procedure ---------------------------------------------------------------

TEST(MeterFlasher, PadsAndSplitsImagesIntoBlocks) {
    // announced is the image size rounded up to a multiple of 4, and blocks is the size divided by
    // 1024, rounded up. For 2049 bytes that gives 2052 and 3. Progress starts with 0 and then has
    // one value per block.
    struct Case {
        std::size_t size;
        std::uint32_t announced;
        std::uint32_t blocks;
        std::vector<double> progress;
    };
    const Case cases[] = {
        {1, 4, 1, {0, 1}},
        {2048, 2048, 2, {0, 0.5, 1}},
        {2049, 2052, 3, {0, 1.0 / 3, 2.0 / 3, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        SimulatedChipTransport chip;
        const Bytes image = patternImage(c.size);
        const auto outcome = flash(chip, image);
        ASSERT_EQ(outcome.error, std::nullopt);
        // The doubles are compared exactly, so progress has to be computed as blocks done divided
        // by total blocks; adding up fractions could differ in the last bit.
        EXPECT_THAT(outcome.progress, ElementsAreArray(c.progress));

        const auto begins = chip.requests(0x02);
        ASSERT_EQ(begins.size(), 1u);
        // requests() gives the unescaped request without delimiters: an 8-byte header, then the
        // body. The first body word is at offset 8 and the second at 12, where flashBegin carries
        // the block count, flashData the sequence number and flashMD5 the size.
        EXPECT_EQ(uint32LittleEndian(begins[0], 8), c.announced);
        EXPECT_EQ(uint32LittleEndian(begins[0], 12), c.blocks);
        const auto blocks = chip.requests(0x03);
        ASSERT_EQ(blocks.size(), c.blocks);
        for (std::uint32_t n = 0; n < c.blocks; ++n) {
            // Header, four parameter words and a full block: the last block is padded to 1024
            // bytes as well, even if it holds a single image byte.
            EXPECT_EQ(blocks[n].size(), 8u + 16 + 1024);
            EXPECT_EQ(uint32LittleEndian(blocks[n], 12), n);
        }
        const auto digests = chip.requests(0x13);
        ASSERT_EQ(digests.size(), 1u);
        EXPECT_EQ(uint32LittleEndian(digests[0], 12), c.announced);

        // Flash holds the image, then 0xFF up to the end of the last block and beyond.
        const Bytes& memory = chip.rom().flash();
        const auto start = memory.begin() + MeterFlasher::applicationOffset;
        EXPECT_EQ(Bytes(start, start + std::ptrdiff_t(c.size)), image);
        // Sixteen bytes past the last block are included to show that nothing was written there.
        // For 2049 bytes in 3 blocks this compares 3072 + 16 - 2049 = 1039 bytes.
        EXPECT_EQ(Bytes(start + std::ptrdiff_t(c.size), start + c.blocks * 1024 + 16),
                  repeat(0xFF, c.blocks * 1024 + 16 - c.size));
        // The digest covers the announced size, not the image size, so for 2049 bytes it includes
        // three bytes of 0xFF padding.
        EXPECT_EQ(chip.rom().verifiedRegion(),
                  (SimulatedRom::Region{MeterFlasher::applicationOffset, c.announced}));
    }
}

TEST(MeterFlasher, EmptyImageSendsNothing) {
    SimulatedChipTransport chip;
    EXPECT_EQ(flash(chip, {}).error, "The meter software is empty.");
    // No events at all means no line changes either: the check comes before the reset, so a
    // running meter isn't interrupted.
    EXPECT_TRUE(chip.events().empty());
}

TEST(MeterFlasher, RefusesAnImageLargerThanItsFlashRegionBeforeAnyReset) {
    // 4194304 - 65536 = 4128768 bytes. The limit depends on the offset as well as on the size of
    // the flash.
    const std::uint32_t room = MeterFlasher::flashSize - MeterFlasher::applicationOffset;
    SimulatedChipTransport chip;
    EXPECT_EQ(flash(chip, patternImage(room + 1)).error,
              "The meter software is too large for the meter: 4128769 bytes, where 4128768 fit.");
    EXPECT_TRUE(chip.events().empty());

    SimulatedChipTransport past;
    // An offset at the very end of the flash leaves no room, so even four bytes must be refused.
    EXPECT_THROW(MeterFlasher(past).flash(patternImage(4), MeterFlasher::flashSize, {}),
                 FlashError);
    EXPECT_TRUE(past.events().empty());

    // The largest image that fits is still written whole.
    SimulatedChipTransport fits;
    EXPECT_EQ(flash(fits, patternImage(room)).error, std::nullopt);
    EXPECT_EQ(fits.rom().verifiedRegion(),
              (SimulatedRom::Region{MeterFlasher::applicationOffset, room}));
}

TEST(MeterFlasher, ResetsIntoTheBootLoaderAndBackWithTheExactLineSequence) {
    SimulatedChipTransport chip;
    ASSERT_EQ(flash(chip, patternImage(100)).error, std::nullopt);

    const auto changes = lineChanges(chip);
    // Seven changes are needed here, because changes[5] and changes[6] are read further down.
    ASSERT_EQ(linePattern(changes), resetPattern + " 01 00");
    const double expectedTimes[] = {0, 0.1, 0.2, 0.2, 0.3};
    for (int i = 0; i < 5; ++i) {
        EXPECT_NEAR(changes[i].at, expectedTimes[i], 1e-9) << i;
    }
    const auto& events = chip.events();
    const auto firstSend = std::find_if(events.begin(), events.end(),
                                        [](const Event& e) { return e.kind == Event::Kind::send; });
    // The last line change is at 0.3 s, so the chip gets 0.2 s to start its boot loader before the
    // first sync.
    EXPECT_NEAR(firstSend->at, 0.5, 1e-9);
    // The chip is answered at once here, so the only pause after the first sync is the
    // settling pause before securityInfo.
    const auto secondSend = std::find_if(
        firstSend + 1, events.end(), [](const Event& e) { return e.kind == Event::Kind::send; });
    EXPECT_NEAR(secondSend->at, 0.6, 1e-9);

    const auto lastSend = std::find_if(events.rbegin(), events.rend(),
                                       [](const Event& e) { return e.kind == Event::Kind::send; });
    EXPECT_EQ(lastSend->bytes.at(2), 0x13);
    // RTS is held for 0.2 s, and flash() waits another 0.2 s after releasing it before it returns,
    // so the chip has had time to restart when the caller goes on.
    EXPECT_NEAR(changes[6].at - changes[5].at, 0.2, 1e-9);
    EXPECT_NEAR(chip.now() - changes[6].at, 0.2, 1e-9);
    EXPECT_EQ(chip.rom().mode(), SimulatedRom::Mode::application);
}

TEST(MeterFlasher, KeepsSyncingUntilTheThirdReset) {
    // Two resets go unanswered, so the flasher has to repeat the whole line sequence and not just
    // the sync.
    SimulatedChipTransport chip(faults([](Faults& f) { f.unansweredResets = 2; }));
    ASSERT_EQ(flash(chip, patternImage(10)).error, std::nullopt);
    EXPECT_EQ(chip.rom().bootLoaderResets(), 3);
    EXPECT_EQ(chip.requests(0x08).size(), 17u);  // 8 + 8 failed, then one good
    EXPECT_TRUE(chip.rom().verifiedRegion().has_value());
}

TEST(MeterFlasher, SilentChipTimesOutEachSyncAfter75PausesAndIsLeftAlone) {
    SimulatedChipTransport chip(faults([](Faults& f) { f.silent = true; }));
    EXPECT_EQ(flash(chip, patternImage(10)).error, noLoader);

    // Between each sync and the next step exactly 75 idle pauses of 2 ms pass (0.15 s).
    std::vector<int> pausesAfterSync;
    for (const auto& event : chip.events()) {
        if (event.kind == Event::Kind::send) {
            EXPECT_EQ(event.bytes.at(2), 0x08);
            pausesAfterSync.push_back(0);
        } else if (event.kind == Event::Kind::pause && !pausesAfterSync.empty() &&
                   event.seconds == 0.002) {
            ++pausesAfterSync.back();
        } else if (event.kind == Event::Kind::lines || event.kind == Event::Kind::pause) {
            pausesAfterSync.push_back(-1000);  // a reset step ends the count
        }
    }
    std::vector<int> counted;
    for (int n : pausesAfterSync) {
        if (n >= 0) {
            counted.push_back(n);
        }
    }
    // Eight syncs after each of four resets make 32, each waiting 75 x 2 ms = 0.15 s.
    EXPECT_EQ(counted, std::vector<int>(32, 75));
    // Four reset sequences and no reset into the application afterwards.
    EXPECT_EQ(linePattern(lineChanges(chip)),
              resetPattern + " " + resetPattern + " " + resetPattern + " " + resetPattern);
}

TEST(MeterFlasher, RefusesAnotherChipBeforeChangingAnything) {
    struct Case {
        const char* name;
        // The chip is built from this inside the loop, so each case starts with untouched
        // registers.
        Faults faults;
        std::string error;
    };
    const std::string refused = "The meter refused a step of the update (securityInfo, code 0).";
    // A body too short for the payload carries its status in its first byte, and no code.
    const Case cases[] = {
        {"chip id 5", faults([](Faults& f) { f.chipId = 5; }), wrongChip},
        {"two-byte success reads as chip id 0",
         faults([](Faults& f) { f.securityInfoBody = hex("00 00"); }), wrongChip},
        {"short refusal", faults([](Faults& f) { f.securityInfoBody = hex("01 05"); }), refused},
        {"empty body", faults([](Faults& f) { f.securityInfoBody = Bytes{}; }), refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedChipTransport chip(c.faults);
        EXPECT_EQ(flash(chip, patternImage(10)).error, c.error);
        // Nothing follows securityInfo: the register writes and the flash commands come only after
        // the chip has been accepted.
        EXPECT_THAT(sentOpcodes(chip), ElementsAre(0x08, 0x14));
        // Unlike a silent chip, this one did enter its boot loader, so it must be reset back into
        // its own software even though it was refused.
        EXPECT_EQ(linePattern(lineChanges(chip)), resetPattern + " 01 00");
        // This is the value the register starts with; a completed update leaves 0 there.
        EXPECT_EQ(chip.rom().registerValue(0x600B1C00), 0xBC000000u);
    }
}

TEST(MeterFlasher, RetriesARefusedBlockTwiceAtMost) {
    const Bytes image = patternImage(5 * 1024);
    {
        SimulatedChipTransport chip(faults([](Faults& f) {
            f.refusedBlock = 3;
            f.blockRefusals = 1;
        }));
        const auto outcome = flash(chip, image);
        EXPECT_EQ(outcome.error, std::nullopt);
        std::vector<std::uint32_t> sequence;
        for (const auto& block : chip.requests(0x03)) {
            sequence.push_back(uint32LittleEndian(block, 12));
        }
        // Only the refused block is sent again, with the same sequence number, and the run then
        // goes on with block 4.
        EXPECT_THAT(sequence, ElementsAre(0, 1, 2, 3, 3, 4));
        // The second try adds no progress value: five blocks give 0 and five steps, and nothing is
        // reported twice.
        EXPECT_THAT(outcome.progress, ElementsAre(0, 0.2, 0.4, 0.6, 0.8, 1));
        EXPECT_TRUE(chip.rom().verifiedRegion().has_value());
    }
    {
        SimulatedChipTransport chip(faults([](Faults& f) {
            f.refusedBlock = 3;
            f.blockRefusals = 3;
        }));
        const auto outcome = flash(chip, image);
        EXPECT_EQ(outcome.error, "The meter refused a step of the update (flashData, code 7).");
        std::vector<std::uint32_t> sequence;
        for (const auto& block : chip.requests(0x03)) {
            sequence.push_back(uint32LittleEndian(block, 12));
        }
        // One try and two retries, then the update gives up. Blocks 0 to 2 were accepted, so
        // progress stops at 3 / 5 = 0.6.
        EXPECT_THAT(sequence, ElementsAre(0, 1, 2, 3, 3, 3));
        EXPECT_THAT(outcome.progress, ElementsAre(0, 0.2, 0.4, 0.6));
        EXPECT_EQ(sentOpcodes(chip).back(), 0x03);  // no digest asked for
        EXPECT_EQ(linePattern(lineChanges(chip)), resetPattern + " 01 00");
    }
}

TEST(MeterFlasher, ComparesTheChipsDigestIgnoringCase) {
    {
        SimulatedChipTransport chip(faults([](Faults& f) { f.upperCaseDigest = true; }));
        EXPECT_EQ(flash(chip, patternImage(3000)).error, std::nullopt);
    }
    {
        SimulatedChipTransport chip(faults([](Faults& f) { f.wrongDigest = true; }));
        // The mismatch shows only after the last block has been written. The chip is reset all the
        // same, and the user is told to try again.
        EXPECT_EQ(flash(chip, patternImage(3000)).error, notIntact);
        EXPECT_EQ(linePattern(lineChanges(chip)), resetPattern + " 01 00");
    }
}

TEST(MeterFlasher, TimeOutsScaleWithTheImage) {
    struct Case {
        const char* name;
        std::uint8_t unanswered;
        std::size_t size;
        int tries;
        // The number of 2 ms pauses before a try is given up, so 3 s is 1500 pauses.
        int pausesPerTry;
    };
    // Erasing and digesting take longer for larger images, so these two waits grow with the size
    // but never drop below 3 s. 1 MiB is 1048576 bytes: at 30 s per million bytes flashBegin gets
    // 31.457 s, or 15728.6 pauses, rounded up to 15729. At 8 s per million flashMD5 gets 8.389 s,
    // or 4194.3 pauses, rounded up to 4195.
    const Case cases[] = {
        {"securityInfo waits 3 s", 0x14, 100, 1, 1500},
        {"readRegister waits 3 s", 0x0A, 100, 1, 1500},
        {"small flashBegin waits 3 s", 0x02, 100, 1, 1500},
        {"1 MiB flashBegin waits 31.46 s", 0x02, 1 << 20, 1, 15729},
        {"each flashData try waits 3 s", 0x03, 100, 3, 1500},
        {"small flashMD5 waits 3 s", 0x13, 100, 1, 1500},
        {"1 MiB flashMD5 waits 8.39 s", 0x13, 1 << 20, 1, 4195},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedChipTransport chip(faults([&](Faults& f) { f.unansweredCommand = c.unanswered; }));
        EXPECT_EQ(flash(chip, patternImage(c.size)).error, stopped);
        int tries = 0;
        int pauses = 0;
        // Counts the pauses since the latest try of the unanswered command. Pauses before its
        // first try belong to other steps and are left out, and the first line change after it is
        // the closing reset, which ends the count.
        for (const auto& event : chip.events()) {
            if (event.kind == Event::Kind::send && event.bytes.at(2) == c.unanswered) {
                ++tries;
                // Checks the wait of the previous try when the next one begins. The last try has
                // no successor, so its wait is checked after the loop.
                EXPECT_TRUE(tries == 1 || pauses == c.pausesPerTry);
                pauses = 0;
            } else if (event.kind == Event::Kind::pause && tries > 0 && event.seconds == 0.002) {
                ++pauses;
            } else if (event.kind == Event::Kind::lines && tries > 0) {
                break;
            }
        }
        EXPECT_EQ(tries, c.tries);
        EXPECT_EQ(pauses, c.pausesPerTry);
        EXPECT_EQ(linePattern(lineChanges(chip)), resetPattern + " 01 00");
    }
}

// --- Reading replies -------------------------------------------------------------------

TEST(MeterFlasher, ReassemblesRepliesSplitAcrossReads) {
    // With one byte per read a reply is never complete at once, so the unfinished part has to be
    // kept from one read to the next. 3 and 13 make the cuts fall at varying places within a
    // frame.
    for (std::size_t chunk : {1, 3, 13}) {
        SCOPED_TRACE(chunk);
        SimulatedChipTransport chip;
        chip.setChunkSize(chunk);
        EXPECT_EQ(flash(chip, patternImage(2049)).error, std::nullopt);
        EXPECT_TRUE(chip.rom().verifiedRegion().has_value());
    }
}

// A reply counts only if its direction byte is 01 and its opcode is that of the pending request.
// The foreign response to 0x0A carries the status bytes 01 05, so taking it as the answer to a
// register write would fail the update instead of passing unnoticed.
TEST(MeterFlasher, SkipsNoiseEmptyFramesAndForeignReplies) {
    SimulatedChipTransport chip;
    // Boot text and an empty frame before the first reply, a response in the wrong
    // direction and one to another command before a register reply.
    chip.injectBeforeReply(0x09, hex("4F 4B 0D 0A C0 C0 00 09 00 00 00 00 00 00 C0 "
                                     "C0 01 0A 04 00 78 56 34 12 01 05 00 00 C0"));
    // A late answer to the sync while securityInfo waits: taking it would read chip id 0.
    chip.injectBeforeReply(0x14, hex("C0 01 08 04 00 00 00 00 00 00 00 00 00 C0"));
    // Noise straight in front of the digest reply.
    chip.injectBeforeReply(0x13, hex("00 FF 13 C0 C0"));
    EXPECT_EQ(flash(chip, patternImage(1500)).error, std::nullopt);
    EXPECT_TRUE(chip.rom().verifiedRegion().has_value());
}

TEST(MeterFlasher, TransportSendFailuresPassUnchanged) {
    const std::string unplugged = "Could not write to /dev/ttyACM0: Input/output error";
    struct Case {
        // The number of sends that succeed before one fails. With 14, the twelve setup requests
        // and blocks 0 and 1 get through, and block 2 of the four that 4000 bytes need is the one
        // that fails.
        std::size_t sendsBefore;
        std::string lines;
    };
    // Failing the very first sync leaves the line alone; failing a block resets the chip.
    const Case cases[] = {{0, resetPattern}, {14, resetPattern + " 01 00"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sendsBefore);
        SimulatedChipTransport chip;
        chip.failSendsAfter(c.sendsBefore, unplugged);
        try {
            // The empty callback shows that progress reporting is optional. SerialPortError is
            // caught below by its own type, because the caller is meant to get the port's message
            // without any wrapping.
            MeterFlasher(chip).flash(patternImage(4000), MeterFlasher::applicationOffset, {});
            ADD_FAILURE() << "no error";
        } catch (const SerialPortError& error) {
            EXPECT_EQ(error.description(), unplugged);
        }
        EXPECT_EQ(sends(chip).size(), c.sendsBefore);
        EXPECT_EQ(linePattern(lineChanges(chip)), c.lines);
    }
}

// A chip line that throws something of its own at its nth use of one kind.
class ThrowingTransport final : public FlashTransport {
public:
    // progress isn't a transport call: the test passes it to hit() from its progress callback, so
    // that all three sources of failure share one counter.
    enum class Step { receive, setLines, progress };
    ThrowingTransport(Step step, int after, bool standard)
        : step_(step), after_(after), standard_(standard) {}

    void send(const Bytes& bytes) override { chip.send(bytes); }
    Bytes receive() override {
        // The count comes before the call is passed on, so a call that throws never reaches the
        // simulated chip and leaves no event in its log.
        hit(Step::receive);
        return chip.receive();
    }
    void setLines(bool dataTerminalReady, bool requestToSend) override {
        hit(Step::setLines);
        chip.setLines(dataTerminalReady, requestToSend);
    }
    void pause(double seconds) override { chip.pause(seconds); }
    void hit(Step step) {
        // Only uses of the chosen step are counted, and since the count must equal after_, it
        // throws exactly once. Later calls work again, which lets the flasher carry out its
        // closing reset after a failed receive.
        if (step == step_ && ++uses_ == after_) {
            if (standard_)
                throw std::runtime_error("bad line");
            // Not a std::exception, so there is no text to quote and the expected message ends
            // without a reason.
            throw 42;
        }
    }

    // Public so that the test can read the event log after the update has failed.
    SimulatedChipTransport chip;

private:
    Step step_;
    int after_;
    bool standard_;
    int uses_ = 0;
};

TEST(MeterFlasher, AnythingElseThatEscapesEndsTheUpdateAsItsFailure) {
    using Step = ThrowingTransport::Step;
    struct Case {
        const char* name;
        Step step;
        int after;
        bool standard;
        std::string error;
        std::string lines;
    };
    // The text of a std::exception is appended after a colon; anything else gives only the
    // sentence with a full stop.
    const std::string failure = "The update stopped because of an unexpected failure";
    const Case cases[] = {
        {"receive while syncing", Step::receive, 3, true, failure + ": bad line.", resetPattern},
        {"receive while writing", Step::receive, 15, false, failure + ".", resetPattern + " 01 00"},
        {"a progress callback", Step::progress, 2, true, failure + ": bad line.",
         resetPattern + " 01 00"},
        {"the reset into the new software", Step::setLines, 6, true, failure + ": bad line.",
         resetPattern},
    };
    // In the last case the sixth setLines is the first change of the closing reset, after the five
    // that enter the boot loader. The line would work again afterwards, so a pattern without " 01
    // 00" shows that the flasher doesn't attempt that reset a second time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThrowingTransport line(c.step, c.after, c.standard);
        // Stays empty if the update ends without an error, and the comparison below then fails.
        std::optional<std::string> error;
        try {
            // 4000 bytes make four blocks, so the second progress report, where one case throws,
            // is the one after the first block.
            MeterFlasher(line).flash(patternImage(4000), MeterFlasher::applicationOffset,
                                     [&](double) { line.hit(Step::progress); });
        } catch (const FlashError& caught) {
            error = caught.description();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(linePattern(lineChanges(line.chip)), c.lines);
    }
}

}  // namespace
}  // namespace kelvara
