/*
 * Decodes, repairs and classifies UTF-8 text. next() is the base: it reads one code point, moves
 * the position past it and reports a malformed part as the replacement character. repaired() uses
 * it to copy valid sequences and replace bad ones, and characterStarts() to group code points into
 * the characters a reader sees. No state is kept between calls; the caller holds the position.
 */
#include "Utf8.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace kelvara::Utf8 {

namespace {

bool inRange(unsigned char byte, unsigned char low, unsigned char high) {
    return byte >= low && byte <= high;
}

// The allowed range of the second byte depends on the lead byte: that excludes overlong
// forms, surrogates and code points above U+10FFFF.
std::pair<unsigned char, unsigned char> secondByteRange(unsigned char lead) {
    // After E0, a second byte below A0 would encode less than U+0800, which fits in two bytes.
    // After ED, A0 and up would give the surrogates from U+D800. After F0, below 90 would stay
    // under U+10000, and after F4, 90 and up would pass U+10FFFF.
    switch (lead) {
        case 0xE0:
            return {0xA0, 0xBF};
        case 0xED:
            return {0x80, 0x9F};
        case 0xF0:
            return {0x90, 0xBF};
        case 0xF4:
            return {0x80, 0x8F};
        default:
            return {0x80, 0xBF};
    }
}

// Code points outside ASCII whose Unicode Numeric_Type is not None, as inclusive ranges
// (taken from the Unicode 14 character database).
constexpr std::pair<char32_t, char32_t> numericRanges[] = {
    {0xB2, 0xB3},       {0xB9, 0xB9},       {0xBC, 0xBE},       {0x660, 0x669},
    {0x6F0, 0x6F9},     {0x7C0, 0x7C9},     {0x966, 0x96F},     {0x9E6, 0x9EF},
    {0x9F4, 0x9F9},     {0xA66, 0xA6F},     {0xAE6, 0xAEF},     {0xB66, 0xB6F},
    {0xB72, 0xB77},     {0xBE6, 0xBF2},     {0xC66, 0xC6F},     {0xC78, 0xC7E},
    {0xCE6, 0xCEF},     {0xD58, 0xD5E},     {0xD66, 0xD78},     {0xDE6, 0xDEF},
    {0xE50, 0xE59},     {0xED0, 0xED9},     {0xF20, 0xF33},     {0x1040, 0x1049},
    {0x1090, 0x1099},   {0x1369, 0x137C},   {0x16EE, 0x16F0},   {0x17E0, 0x17E9},
    {0x17F0, 0x17F9},   {0x1810, 0x1819},   {0x1946, 0x194F},   {0x19D0, 0x19DA},
    {0x1A80, 0x1A89},   {0x1A90, 0x1A99},   {0x1B50, 0x1B59},   {0x1BB0, 0x1BB9},
    {0x1C40, 0x1C49},   {0x1C50, 0x1C59},   {0x2070, 0x2070},   {0x2074, 0x2079},
    {0x2080, 0x2089},   {0x2150, 0x2182},   {0x2185, 0x2189},   {0x2460, 0x249B},
    {0x24EA, 0x24FF},   {0x2776, 0x2793},   {0x2CFD, 0x2CFD},   {0x3007, 0x3007},
    {0x3021, 0x3029},   {0x3038, 0x303A},   {0x3192, 0x3195},   {0x3220, 0x3229},
    {0x3248, 0x324F},   {0x3251, 0x325F},   {0x3280, 0x3289},   {0x32B1, 0x32BF},
    {0x3405, 0x3405},   {0x3483, 0x3483},   {0x382A, 0x382A},   {0x3B4D, 0x3B4D},
    {0x4E00, 0x4E00},   {0x4E03, 0x4E03},   {0x4E07, 0x4E07},   {0x4E09, 0x4E09},
    {0x4E5D, 0x4E5D},   {0x4E8C, 0x4E8C},   {0x4E94, 0x4E94},   {0x4E96, 0x4E96},
    {0x4EBF, 0x4EC0},   {0x4EDF, 0x4EDF},   {0x4EE8, 0x4EE8},   {0x4F0D, 0x4F0D},
    {0x4F70, 0x4F70},   {0x5104, 0x5104},   {0x5146, 0x5146},   {0x5169, 0x5169},
    {0x516B, 0x516B},   {0x516D, 0x516D},   {0x5341, 0x5341},   {0x5343, 0x5345},
    {0x534C, 0x534C},   {0x53C1, 0x53C4},   {0x56DB, 0x56DB},   {0x58F1, 0x58F1},
    {0x58F9, 0x58F9},   {0x5E7A, 0x5E7A},   {0x5EFE, 0x5EFF},   {0x5F0C, 0x5F0E},
    {0x5F10, 0x5F10},   {0x62FE, 0x62FE},   {0x634C, 0x634C},   {0x67D2, 0x67D2},
    {0x6F06, 0x6F06},   {0x7396, 0x7396},   {0x767E, 0x767E},   {0x8086, 0x8086},
    {0x842C, 0x842C},   {0x8CAE, 0x8CAE},   {0x8CB3, 0x8CB3},   {0x8D30, 0x8D30},
    {0x9621, 0x9621},   {0x9646, 0x9646},   {0x964C, 0x964C},   {0x9678, 0x9678},
    {0x96F6, 0x96F6},   {0xA620, 0xA629},   {0xA6E6, 0xA6EF},   {0xA830, 0xA835},
    {0xA8D0, 0xA8D9},   {0xA900, 0xA909},   {0xA9D0, 0xA9D9},   {0xA9F0, 0xA9F9},
    {0xAA50, 0xAA59},   {0xABF0, 0xABF9},   {0xF96B, 0xF96B},   {0xF973, 0xF973},
    {0xF978, 0xF978},   {0xF9B2, 0xF9B2},   {0xF9D1, 0xF9D1},   {0xF9D3, 0xF9D3},
    {0xF9FD, 0xF9FD},   {0xFF10, 0xFF19},   {0x10107, 0x10133}, {0x10140, 0x10178},
    {0x1018A, 0x1018B}, {0x102E1, 0x102FB}, {0x10320, 0x10323}, {0x10341, 0x10341},
    {0x1034A, 0x1034A}, {0x103D1, 0x103D5}, {0x104A0, 0x104A9}, {0x10858, 0x1085F},
    {0x10879, 0x1087F}, {0x108A7, 0x108AF}, {0x108FB, 0x108FF}, {0x10916, 0x1091B},
    {0x109BC, 0x109BD}, {0x109C0, 0x109CF}, {0x109D2, 0x109FF}, {0x10A40, 0x10A48},
    {0x10A7D, 0x10A7E}, {0x10A9D, 0x10A9F}, {0x10AEB, 0x10AEF}, {0x10B58, 0x10B5F},
    {0x10B78, 0x10B7F}, {0x10BA9, 0x10BAF}, {0x10CFA, 0x10CFF}, {0x10D30, 0x10D39},
    {0x10E60, 0x10E7E}, {0x10F1D, 0x10F26}, {0x10F51, 0x10F54}, {0x10FC5, 0x10FCB},
    {0x11052, 0x1106F}, {0x110F0, 0x110F9}, {0x11136, 0x1113F}, {0x111D0, 0x111D9},
    {0x111E1, 0x111F4}, {0x112F0, 0x112F9}, {0x11450, 0x11459}, {0x114D0, 0x114D9},
    {0x11650, 0x11659}, {0x116C0, 0x116C9}, {0x11730, 0x1173B}, {0x118E0, 0x118F2},
    {0x11950, 0x11959}, {0x11C50, 0x11C6C}, {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9},
    {0x11FC0, 0x11FD4}, {0x12400, 0x1246E}, {0x16A60, 0x16A69}, {0x16AC0, 0x16AC9},
    {0x16B50, 0x16B59}, {0x16B5B, 0x16B61}, {0x16E80, 0x16E96}, {0x1D2E0, 0x1D2F3},
    {0x1D360, 0x1D378}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149}, {0x1E2F0, 0x1E2F9},
    {0x1E8C7, 0x1E8CF}, {0x1E950, 0x1E959}, {0x1EC71, 0x1ECAB}, {0x1ECAD, 0x1ECAF},
    {0x1ECB1, 0x1ECB4}, {0x1ED01, 0x1ED2D}, {0x1ED2F, 0x1ED3D}, {0x1F100, 0x1F10C},
    {0x1FBF0, 0x1FBF9}, {0x20001, 0x20001}, {0x20064, 0x20064}, {0x200E2, 0x200E2},
    {0x20121, 0x20121}, {0x2092A, 0x2092A}, {0x20983, 0x20983}, {0x2098C, 0x2098C},
    {0x2099C, 0x2099C}, {0x20AEA, 0x20AEA}, {0x20AFD, 0x20AFD}, {0x20B19, 0x20B19},
    {0x22390, 0x22390}, {0x22998, 0x22998}, {0x23B1B, 0x23B1B}, {0x2626D, 0x2626D},
    {0x2F890, 0x2F890},
};

// Code points that belong to the character before them: combining marks, variation
// selectors, emoji modifiers and tags, and the joiner of emoji sequences.
bool extendsCharacter(char32_t c) {
    // A fixed list of ranges, not the full Unicode segmentation rules: a mark outside it starts a
    // character of its own.
    return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) ||
           (c >= 0x0591 && c <= 0x05BD) || (c >= 0x0610 && c <= 0x061A) ||
           (c >= 0x064B && c <= 0x065F) || (c >= 0x0900 && c <= 0x0903) ||
           (c >= 0x093A && c <= 0x094F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
           (c >= 0x1DC0 && c <= 0x1DFF) || c == 0x200C || c == 0x200D ||
           (c >= 0x20D0 && c <= 0x20FF) || (c >= 0x302A && c <= 0x302F) ||
           (c >= 0x3099 && c <= 0x309A) || (c >= 0xFE00 && c <= 0xFE0F) ||
           (c >= 0xFE20 && c <= 0xFE2F) || (c >= 0x1F3FB && c <= 0x1F3FF) ||
           (c >= 0xE0020 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF);
}

// Two of these letters in a row form one flag, which is why characterStarts() has to count them in
// pairs.
bool isRegionalIndicator(char32_t c) {
    return c >= 0x1F1E6 && c <= 0x1F1FF;
}

}  // namespace

// `position` must be below text.size(), as the lead byte is read unchecked. It moves forward by at
// least one byte even on bad input, so loops over a text end.
char32_t next(std::string_view text, std::size_t& position) {
    const auto lead = static_cast<unsigned char>(text[position]);
    int length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        ++position;
        return lead;
    } else if (inRange(lead, 0xC2, 0xDF)) {
        // C0 and C1 are left out because they could only begin overlong forms of ASCII.
        length = 2;
        value = lead & 0x1F;
    } else if (inRange(lead, 0xE0, 0xEF)) {
        length = 3;
        value = lead & 0x0F;
    } else if (inRange(lead, 0xF0, 0xF4)) {
        length = 4;
        value = lead & 0x07;
    } else {
        // A stray continuation byte, or a lead that no valid sequence has, is one bad part by
        // itself.
        ++position;
        return replacementCharacter;
    }
    std::size_t cursor = position + 1;
    for (int i = 1; i < length; ++i, ++cursor) {
        auto [low, high] =
            i == 1 ? secondByteRange(lead) : std::pair<unsigned char, unsigned char>{0x80, 0xBF};
        // A sequence cut off by the end of the text is treated like one with a wrong byte. The
        // offending byte is not consumed: in E2 82 41 the first two bytes give one replacement
        // character, and the next call reads 41 as "A".
        if (cursor >= text.size() ||
            !inRange(static_cast<unsigned char>(text[cursor]), low, high)) {
            position = cursor;  // the valid start of a sequence counts as one bad part
            return replacementCharacter;
        }
        // Each continuation byte adds six bits. For E2 82 AC the value goes from 2 to 0x82 and
        // then to 0x20AC, the euro sign.
        value = (value << 6) | (static_cast<unsigned char>(text[cursor]) & 0x3F);
    }
    position = cursor;
    return value;
}

// The shortest form is chosen by size, with the high bits first. U+FFFD takes three bytes: 0xE0 |
// 0xF, 0x80 | 0x3F and 0x80 | 0x3D, which is EF BF BD.
void append(std::string& text, char32_t c) {
    if (c < 0x80) {
        text += static_cast<char>(c);
    } else if (c < 0x800) {
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (c >> 18));
        text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string repaired(std::string_view bytes) {
    std::string text;
    // Exact for valid input; the result can grow beyond it, since a single bad byte becomes three.
    text.reserve(bytes.size());
    std::size_t position = 0;
    while (position < bytes.size()) {
        // Runs of valid text are copied whole: a drain is mostly ASCII.
        std::size_t start = position;
        while (position < bytes.size() && static_cast<unsigned char>(bytes[position]) < 0x80) {
            ++position;
        }
        text.append(bytes.substr(start, position - start));
        // The ASCII run may have reached the end, and next() needs a byte to read.
        if (position == bytes.size())
            break;
        start = position;
        const char32_t c = next(bytes, position);
        // A genuine U+FFFD in the input re-encodes to the same three bytes.
        if (c == replacementCharacter) {
            append(text, replacementCharacter);
        } else {
            // next() has moved the position past the sequence, so its original bytes are copied
            // without encoding them again.
            text.append(bytes.substr(start, position - start));
        }
    }
    return text;
}

std::string repaired(std::span<const std::uint8_t> bytes) {
    return repaired(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool isNumeric(char32_t c) {
    if (c < 0x80)
        return c >= '0' && c <= '9';
    // Finds the first range that starts after c, so only the one before it can contain c. This
    // needs the table sorted and free of overlaps. For U+00BD the search stops at 0x660 and the
    // range before, BC to BE, contains it; for U+00BA it stops at BC, and the range before ends at
    // B9, so the answer is no.
    auto range = std::upper_bound(std::begin(numericRanges), std::end(numericRanges), c,
                                  [](char32_t value, const auto& r) { return value < r.first; });
    // When c lies before the first range there is no previous one to look at.
    return range != std::begin(numericRanges) && c <= std::prev(range)->second;
}

// Gives the byte offset at which each visible character begins; an empty text gives none. "e"
// followed by U+0301 and "x" gives 0 and 3, because the two-byte accent belongs to the "e".
std::vector<std::size_t> characterStarts(std::string_view text) {
    std::vector<std::size_t> starts;
    char32_t previous = 0;
    bool pairedIndicator = false;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t start = at;
        char32_t c = next(text, at);
        bool joins =
            !starts.empty() &&
            (extendsCharacter(c) || previous == 0x200D || (previous == '\r' && c == '\n') ||
             (isRegionalIndicator(previous) && isRegionalIndicator(c) && !pairedIndicator));
        // Set once an indicator has completed a pair, so that the next one starts a new flag. Four
        // in a row, at four bytes each, give starts at 0 and 8.
        pairedIndicator = joins && isRegionalIndicator(c);
        if (!joins)
            starts.push_back(start);
        // Updated for joined code points too: a joiner has itself just been joined, and the code
        // point after it must still see it.
        previous = c;
    }
    return starts;
}

}  // namespace kelvara::Utf8
