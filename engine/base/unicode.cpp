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

char32_t shell_utf8_next(std::string_view text, std::size_t& i) {
  unsigned char b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacementChar;
  }
  std::size_t k = 1;
  for (; k < static_cast<std::size_t>(len) && i + k < text.size(); ++k) {
    unsigned char cb = static_cast<unsigned char>(text[i + k]);
    if ((cb & 0xC0) != 0x80) break;
    cp = (cp << 6) | (cb & 0x3F);
  }
  if (k < static_cast<std::size_t>(len) || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    // One replacement for the bad lead byte; the bytes after it are read afresh.
    ++i;
    return kReplacementChar;
  }
  i += len;
  return cp;
}

std::u32string shell_utf8_decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) out.push_back(shell_utf8_next(text, i));
  return out;
}

void shell_utf8_append(std::string& out, char32_t c) { utf8_append(out, c); }

std::string shell_utf8_encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) shell_utf8_append(out, c);
  return out;
}

bool shell_is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool shell_is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return in_ranges(kShellAlphabetic, kShellAlphabetic_size, c);
}

bool shell_is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return in_ranges(kShellNumeric, kShellNumeric_size, c);
}

bool shell_is_alphanumeric(char32_t c) { return shell_is_alphabetic(c) || shell_is_numeric(c); }

void shell_lower_append(std::u32string& out, char32_t c) {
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

std::u32string shell_lower(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) shell_lower_append(out, c);
  return out;
}

std::string shell_lower(std::string_view text) {
  bool ascii = std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  if (ascii) return shell_ascii_lower(text);
  return shell_utf8_encode(shell_lower(shell_utf8_decode(text)));
}

std::string shell_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  return out;
}

std::string_view shell_trim(std::string_view text) {
  std::size_t start = text.size();
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t at = i;
    if (!shell_is_white_space(shell_utf8_next(text, i))) {
      if (start == text.size()) start = at;
      end = i;
    }
  }
  if (start == text.size()) return text.substr(0, 0);
  return text.substr(start, end - start);
}

}  // namespace tv
