#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvara::Utf8 {

inline constexpr char32_t replacementCharacter = 0xFFFD;

// Decodes the character at `position` and moves `position` past it. A byte sequence that
// is not valid UTF-8 gives U+FFFD and is skipped as one maximal ill-formed part (the
// usual replacement rule), so a text of any bytes decodes without ever failing.
// `position` must be below text.size().
char32_t next(std::string_view text, std::size_t& position);

// The bytes as valid UTF-8, each invalid sequence replaced by U+FFFD.
std::string repaired(std::string_view bytes);
std::string repaired(std::span<const std::uint8_t> bytes);

// Appends the UTF-8 form of `character`.
void append(std::string& text, char32_t character);

// Characters Unicode gives a numeric value: decimal digits of every script, digits such as
// superscripts and circled numbers, and other numerics such as fractions and roman numerals.
bool isNumeric(char32_t character);

// Byte offsets at which the user-perceived characters of `text` start: a combining mark,
// a variation selector, an emoji modifier or tag, whatever follows a zero-width joiner,
// the second regional indicator of a flag and the newline of CR LF belong to the
// character before them. Enough for the texts we cut (file names), not the full rules.
std::vector<std::size_t> characterStarts(std::string_view text);

}  // namespace kelvara::Utf8
