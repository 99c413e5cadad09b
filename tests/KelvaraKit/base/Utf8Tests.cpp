/*
 * Checks three operations on UTF-8 text: repairing bad bytes, recognising numeric characters, and
 * finding where the characters a reader sees begin. The tables hold raw bytes or escapes, so
 * malformed input and exact byte offsets are visible in them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Utf8.hpp"

namespace kelvara {
namespace {

TEST(Utf8, RepairedKeepsValidTextAndReplacesEachBadPart) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    const std::string bad = "\xEF\xBF\xBD";
    // A cut-off sequence that began well gets one replacement: E2 82 before z gives one. Bytes
    // that cannot begin a valid sequence together are replaced one by one: C0 80 gives two, ED A0
    // 80 three.
    const Case cases[] = {
        {"ascii", "KV-METER v=2\r\n", "KV-METER v=2\r\n"},
        {"two three and four bytes", "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"genuine replacement character", bad, bad},
        {"lone continuation byte", "a\x80z", "a" + bad + "z"},
        {"byte that never starts a character", "\xFF\xFE", bad + bad},
        {"truncated three-byte sequence", "\xE2\x82z", bad + "z"},
        {"truncated at the end", "ok\xF0\x9F\x98", "ok" + bad},
        {"overlong form", "\xC0\x80", bad + bad},
        {"surrogate", "\xED\xA0\x80", bad + bad + bad},
        {"above U+10FFFF", "\xF4\x90\x80\x80", bad + bad + bad + bad},
        {"nul bytes pass", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utf8::repaired(c.bytes), c.expected) << c.name;
}

TEST(Utf8, NumericCoversDigitsOfEveryScriptAndOtherNumbers) {
    for (char32_t c : {U'0', U'9', U'\u0663', U'\u06F5', U'\u0967', U'\uFF13', U'\u00BD', U'\u00B2',
                       U'\u2163', U'\u2460', U'\U0001D7D8', U'\u4E09'}) {
        EXPECT_TRUE(Utf8::isNumeric(c)) << std::hex << static_cast<unsigned>(c);
    }
    // The slash and the colon are the neighbours of 0 and 9, and U+065F comes just before the
    // Arabic-Indic digits, so a range that is one too wide fails.
    for (char32_t c : {U'a', U'-', U'+', U' ', U'/', U':', U'\u00B7', U'\uFFFD', U'\u065F'}) {
        EXPECT_FALSE(Utf8::isNumeric(c)) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(Utf8, CharacterStartsKeepMarksJoinersAndFlagPairsWithTheirCharacter) {
    struct Case {
        std::string text;
        std::vector<std::size_t> starts;
    };
    // Starts are byte offsets. The woman takes 4 bytes, the joiner 3 and the laptop 4, so the next
    // character starts at 11; a flag is two indicators of 4 bytes, so the lone one starts at 8.
    const Case cases[] = {
        {"", {}},
        {"ab", {0, 1}},
        {"e\u0301x", {0, 3}},                        // combining acute accent
        {"\u0301a", {0, 2}},                         // a mark with nothing before it
        {"\U0001F469\u200D\U0001F4BBa", {0, 11}},    // woman + joiner + laptop
        {"\U0001F1E9\U0001F1EA\U0001F1EB", {0, 8}},  // a flag, then a lone indicator
        {"\r\n\n", {0, 2}},                          // CR LF is one character
        {"a\xFF\xFE"
         "b",
         {0, 1, 2, 3}},  // each bad byte stands alone
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8::characterStarts(c.text), c.starts) << c.text;
    }
}

}  // namespace
}  // namespace kelvara
