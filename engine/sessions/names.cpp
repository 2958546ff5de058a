// Titles of continued sessions; see names.h.
#include "engine/sessions/names.h"

#include <limits>

#include "engine/base/text.h"

namespace tv {

namespace {

constexpr std::string_view kMarker = "[Tollivane]";
constexpr std::string_view kEnglish = "This session continues the session \"";

std::string_view skip_leading_space(std::string_view s) {
  std::string_view t = text_trim(s);
  // text_trim cuts both ends; keep the tail as it was.
  return t.empty() ? std::string_view{} : s.substr(static_cast<size_t>(t.data() - s.data()));
}

// The text between the first `open` and the first `close` after it.
std::optional<std::string_view> between(std::string_view s, std::string_view open, std::string_view close) {
  size_t a = s.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  a += open.size();
  size_t b = s.find(close, a);
  if (b == std::string_view::npos) return std::nullopt;
  return s.substr(a, b - a);
}

// The value of the digit that ends at `end` (exclusive) and its byte length; -1 when none.
std::pair<int, size_t> digit_before(std::string_view s, size_t end) {
  if (end >= 1 && s[end - 1] >= '0' && s[end - 1] <= '9') return {s[end - 1] - '0', 1};
  // U+06F0..U+06F9 are DB B0..DB B9.
  if (end >= 2 && static_cast<unsigned char>(s[end - 2]) == 0xDB) {
    auto b = static_cast<unsigned char>(s[end - 1]);
    if (b >= 0xB0 && b <= 0xB9) return {b - 0xB0, 2};
  }
  return {-1, 0};
}

}  // namespace

std::string studio_note_continued_from(std::string_view text) {
  std::string_view s = skip_leading_space(text);
  if (s.size() <= 10 || !s.starts_with(kMarker)) return std::string(text);
  std::string_view rest = skip_leading_space(s.substr(kMarker.size()));
  std::optional<std::string_view> name;
  if (rest.starts_with(kEnglish)) {
    std::string_view after = rest.substr(kEnglish.size());
    size_t q = after.find('"');
    if (q == std::string_view::npos) return std::string(text);
    name = after.substr(0, q);
  } else {
    name = between(rest, "\u00AB", "\u00BB");
    if (!name) name = between(rest, "\u300C", "\u300D");
  }
  if (!name) return std::string(text);
  std::string_view trimmed = text_trim(*name);
  if (trimmed.empty()) return std::string(text);
  return name_next_number(trimmed, false);
}

std::string name_next_number(std::string_view name, bool persian) {
  std::string_view n = text_trim(name);
  size_t start = n.size();
  while (true) {
    auto [v, len] = digit_before(n, start);
    if (v < 0) break;
    start -= len;
  }
  std::string_view base = n;
  uint64_t number = 2;
  if (start < n.size() && start > 0 && n[start - 1] == ' ') {
    std::string_view before = n.substr(0, start);
    std::string_view kept = text_trim(before);
    if (!kept.empty()) {
      base = kept;
      // Too many digits for 64 bits: the number saturates rather than wrapping.
      constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
      uint64_t value = 0;
      for (size_t at = start; at < n.size();) {
        const bool ascii = n[at] >= '0' && n[at] <= '9';
        const uint64_t d = ascii ? static_cast<uint64_t>(n[at] - '0') : static_cast<unsigned char>(n[at + 1]) - 0xB0u;
        value = value > (kMax - 9) / 10 ? kMax : value * 10 + d;
        at += ascii ? 1 : 2;
      }
      number = value == kMax ? value : value + 1;
    }
  }
  std::string digits = std::to_string(number);
  if (persian) {
    std::string p;
    for (char c : digits) {
      p += '\xDB';
      p += static_cast<char>(0xB0 + (c - '0'));
    }
    digits = std::move(p);
  }
  return std::string(base) + " " + digits;
}

}  // namespace tv
