// Small pure operations on texts, times and amounts shared by every area: cutting a text
// for a notice, hexadecimal forms, HTML escaping, query strings, the host of a web address,
// e-mail addresses, time stamps and dates, the local time zone, and money amounts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/unicode.h"

namespace date {
class time_zone;
}

namespace tv {

// ---- UTF-8 ----

/// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values
/// past U+10FFFF).
bool utf8_valid(std::string_view bytes);
/// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
/// The number of characters (Unicode scalar values) of UTF-8 text: its bytes that are not
/// continuation bytes.
int64_t utf8_char_count(std::string_view text);
/// The first n characters of UTF-8 text (all of it when shorter; none for n <= 0).
std::string utf8_first_chars(std::string_view text, int64_t n);

/// A signed 64-bit decimal: an optional "+" or "-", then the digits 0-9 and nothing else;
/// none for anything else or a value past the 64-bit range.
std::optional<int64_t> signed_decimal_parse(std::string_view text);
/// Equal when ASCII letters are folded to lower case; other bytes compare as they are.
bool ascii_iequal(std::string_view a, std::string_view b);
/// The first text of the list whose lower-cased form begins with `prefix` (given in lower
/// case), unchanged; absent when none does.
std::optional<std::string> list_has_prefix_ci(const std::vector<std::string>& list, std::string_view prefix);

// ---- Texts ----

/// True when `word` is one of the words of `list`.
template <size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view word) {
  for (std::string_view w : list) {
    if (w == word) return true;
  }
  return false;
}

/// True for the ASCII letters a-z and A-Z (a byte of a multi-byte character is none).
inline bool ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

/// Up to n characters of the text with every control character (U+0000..U+001F,
/// U+007F..U+009F) left out. Ill-formed bytes count as one U+FFFD each.
std::string text_clean_cut(std::string_view text, size_t n);

/// Two lower-case hex digits per byte; empty for empty input.
std::string hex_encode(std::string_view bytes);
std::string hex_encode(std::span<const uint8_t> bytes);
/// Same text as hex_encode, for digests, keys and identifiers of fixed length.
template <size_t N>
std::string hex_encode_fmt(const std::array<uint8_t, N>& bytes) {
  static_assert(N >= 4, "fixed-length identifiers have at least 4 bytes");
  return hex_encode(std::span<const uint8_t>(bytes.data(), N));
}
/// The bytes of a text of hex digit pairs (either case); nothing for an odd length or
/// any other character (no white space, no "0x").
std::optional<std::string> hex_decode(std::string_view text);

/// Replaces & < > and the double quote with their entities; the apostrophe stays.
std::string html_escape(std::string_view text);

/// name=value pairs joined by "&"; names are written as they are, values with the
/// form-urlencoded serializer (space as "+", upper-case %XX).
std::string query_string_encode(const std::vector<std::pair<std::string, std::string>>& pairs);


/// Trims, removes leading "<" and trailing ">" characters, trims again.
std::string address_strip_brackets(std::string_view text);
/// The lower-cased bare address, or nothing when it cannot be an address.
std::optional<std::string> email_address_normalize(std::string_view text);

// ---- Times ----

/// The current UTC time as 2025-06-28T14:00:48.123Z.
std::string now_utc_text();
/// A time in ms as 2025-06-28T14:00:48.123Z; empty outside the years 0000..9999.
std::string utc_text_from_ms(int64_t ms);
/// The UTC date of a time in ms as 2025-06-28; empty outside the years 0000..9999.
std::string ms_to_ymd(int64_t ms);

/// The computer's time zone; UTC when its name cannot be read or is unknown. Null only
/// when the time-zone database itself is missing (then UTC is meant).
const date::time_zone* local_time_zone();
/// The zone of an IANA name; null when the database does not know it.
const date::time_zone* time_zone_named(std::string_view name);
/// 23:59:59 local time of the day on which the time falls, in ms; the input unchanged when
/// that moment does not exist or is ambiguous in the zone. A null zone means UTC.
int64_t local_day_end_ms(int64_t ms, const date::time_zone* zone);
/// The same in the computer's time zone.
int64_t local_day_end_ms(int64_t ms);

// ---- Money ----

/// Digits of the minor unit of an ISO 4217 code (any case): 0, 2 or 3; 2 when unknown.
int currency_minor_digits(std::string_view code);
/// "-1,234.56 USD", "5,000 JPY": grouped whole part, fraction, upper-cased code.
std::string format_money(int64_t amount_minor, std::string_view code);

}  // namespace tv
