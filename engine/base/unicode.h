// Unicode helpers of the shell analysis: UTF-8 decoding and encoding, the character classes
// the parser and the path tests use, and full lower-casing. The tables are generated into
// unicode_tables.cpp, so the hook program needs no Unicode library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "engine/base/utf8.h"

namespace tv {

struct UnicodeRange {
  char32_t first;
  char32_t last;
};

/// A run of code points from `first` to `last`, every `stride`-th of which lower-cases to
/// itself plus `delta`.
struct UnicodeLowerRun {
  char32_t first;
  char32_t last;
  int delta;
  int stride;
};

/// Decodes the code point at byte `i` and moves `i` behind it. An ill-formed sequence gives
/// U+FFFD and moves past its longest well-formed start (at least one byte), as the Unicode
/// standard advises; `ok`, when given, says whether the sequence was well formed.
char32_t utf8_next(std::string_view text, std::size_t& i, bool* ok = nullptr);
/// utf8_next as the shell reads bytes: an ill-formed sequence moves one byte only, so each
/// bad byte is a character of its own.
char32_t utf8_step(std::string_view text, std::size_t& i);
/// The code points of a UTF-8 text; an invalid or cut-off sequence becomes U+FFFD.
std::u32string utf8_decode(std::string_view text);
/// The UTF-8 form of code points; surrogates and values above U+10FFFF become U+FFFD.
std::string utf8_encode(std::u32string_view text);

/// Unicode White_Space.
bool is_white_space(char32_t c);
/// Unicode Alphabetic.
bool is_alphabetic(char32_t c);
/// General category N (Nd, Nl, No).
bool is_numeric(char32_t c);
/// Alphabetic or numeric.
bool is_alphanumeric(char32_t c);

/// Full Unicode lower-casing of one code point, appended to `out`.
void lower_append(std::u32string& out, char32_t c);
std::u32string unicode_lower(std::u32string_view text);
std::string unicode_lower(std::string_view text);
/// ASCII-only lower-casing (other bytes unchanged).
std::string ascii_lower(std::string_view text);

/// The text without Unicode white space at both ends.
std::string_view text_trim(std::string_view text);

}  // namespace tv
