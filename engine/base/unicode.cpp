// Unicode helpers of the shell analysis; see unicode.h.
#include "engine/base/unicode.h"
#include "engine/base/utf8.h"

#include <algorithm>

namespace tv {

extern const UnicodeRange kShellAlphabetic[];
extern const std::size_t kShellAlphabetic_size;
extern const UnicodeRange kShellNumeric[];
extern const std::size_t kShellNumeric_size;
extern const UnicodeLowerRun kShellLowerRuns[];
extern const std::size_t kShellLowerRuns_size;

namespace {

bool in_ranges(const UnicodeRange* table, std::size_t size, char32_t c) {
  const UnicodeRange* end = table + size;
  auto it = std::upper_bound(table, end, c, [](char32_t v, const UnicodeRange& r) { return v < r.first; });
  if (it == table) return false;
  --it;
  return c <= it->last;
}

}  // namespace

char32_t utf8_next(std::string_view s, std::size_t& i, bool* ok) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t lead = b(i);
  if (ok) *ok = true;
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  int need = 0;
  char32_t cp = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    ++i;
    if (ok) *ok = false;
    return kReplacementChar;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= s.size() || b(j) < lo || b(j) > hi) {
      i = j;
      if (ok) *ok = false;
      return kReplacementChar;
    }
    cp = (cp << 6) | (b(j) & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  i = j;
  return cp;
}



char32_t utf8_step(std::string_view text, std::size_t& i) {
  const std::size_t at = i;
  bool ok = true;
  const char32_t c = utf8_next(text, i, &ok);
  if (!ok) i = at + 1;
  return c;
}

std::u32string utf8_decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) out.push_back(utf8_step(text, i));
  return out;
}

std::string utf8_encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) utf8_append(out, c);
  return out;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return in_ranges(kShellAlphabetic, kShellAlphabetic_size, c);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return in_ranges(kShellNumeric, kShellNumeric_size, c);
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

void lower_append(std::u32string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  if (c == 0x130) {  // The one code point whose lower case is two: i and a combining dot.
    out.push_back(U'i');
    out.push_back(0x307);
    return;
  }
  const UnicodeLowerRun* begin = kShellLowerRuns;
  const UnicodeLowerRun* end = kShellLowerRuns + kShellLowerRuns_size;
  auto it = std::upper_bound(begin, end, c, [](char32_t v, const UnicodeLowerRun& r) { return v < r.first; });
  if (it != begin) {
    --it;
    if (c <= it->last && (c - it->first) % static_cast<char32_t>(it->stride) == 0) {
      out.push_back(static_cast<char32_t>(static_cast<int64_t>(c) + it->delta));
      return;
    }
  }
  out.push_back(c);
}

std::u32string unicode_lower(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) lower_append(out, c);
  return out;
}

std::string unicode_lower(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  if (ascii) return ascii_lower(text);
  return utf8_encode(unicode_lower(utf8_decode(text)));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  return out;
}

std::string_view text_trim(std::string_view text) {
  std::size_t start = text.size();
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    if (!is_white_space(utf8_step(text, i))) {
      if (start == text.size()) start = at;
      end = i;
    }
  }
  if (start == text.size()) return text.substr(0, 0);
  return text.substr(start, end - start);
}

}  // namespace tv
