// Text and number utilities: UTF-8 walking, cutting, hex, escaping, query strings, e-mail
// addresses, dates, the local time zone and money amounts.
#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/base/utf8.h"

#include <arpa/inet.h>
#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <limits>

namespace tv {

int64_t utf8_char_count(std::string_view text) {
  return std::count_if(text.begin(), text.end(),
                       [](char ch) { return (static_cast<unsigned char>(ch) & 0xC0) != 0x80; });
}

std::string utf8_first_chars(std::string_view text, int64_t n) {
  size_t i = 0;
  int64_t seen = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen >= n) break;
    ++seen;
  }
  return std::string(text.substr(0, i));
}

namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

}  // namespace

// ---- UTF-8 ----

bool utf8_valid(std::string_view bytes) {
  size_t i = 0;
  bool ok = true;
  while (i < bytes.size()) {
    utf8_next(bytes, i, &ok);
    if (!ok) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (utf8_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t i = 0;
  while (i < bytes.size()) utf8_append(out, utf8_next(bytes, i));
  return out;
}

std::optional<std::string> list_has_prefix_ci(const std::vector<std::string>& list, std::string_view prefix) {
  for (const std::string& item : list)
    if (unicode_lower(std::string_view(item)).starts_with(prefix)) return item;
  return std::nullopt;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<int64_t> signed_decimal_parse(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // from_chars takes a minus sign but no plus sign: read the digits with the minus only.
  const std::string normal = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), value);
  if (ec != std::errc() || end != normal.data() + normal.size()) return std::nullopt;
  return value;
}

// ---- Texts ----

std::string text_clean_cut(std::string_view text, size_t n) {
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < text.size() && copied < n;) {
    char32_t c = utf8_next(text, i);
    if (is_control(c)) continue;
    utf8_append(out, c);
    ++copied;
  }
  return out;
}

std::string hex_encode(std::span<const uint8_t> bytes) {
  std::string s;
  s.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    s.push_back(kHexLower[b >> 4]);
    s.push_back(kHexLower[b & 15]);
  }
  return s;
}

std::string hex_encode(std::string_view bytes) {
  return hex_encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string query_string_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += name;
    out.push_back('=');
    for (char ch : value) {
      auto b = static_cast<uint8_t>(ch);
      if (is_alpha(ch) || is_digit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
        out.push_back(ch);
      } else if (ch == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHexUpper[b >> 4]);
        out.push_back(kHexUpper[b & 15]);
      }
    }
  }
  return out;
}

// ---- Addresses ----

std::string address_strip_brackets(std::string_view text) {
  std::string_view s = text_trim(text);
  while (!s.empty() && s.front() == '<') s.remove_prefix(1);
  while (!s.empty() && s.back() == '>') s.remove_suffix(1);
  return std::string(text_trim(s));
}

std::optional<std::string> email_address_normalize(std::string_view text) {
  std::string_view s = text_trim(text);
  auto stray = [](char c) { return c == '<' || c == '>' || c == ',' || c == ';'; };
  while (!s.empty() && stray(s.front())) s.remove_prefix(1);
  while (!s.empty() && stray(s.back())) s.remove_suffix(1);
  std::string addr = ascii_lower(s);

  size_t at = addr.find('@');
  if (at == std::string::npos || at == 0) return std::nullopt;
  std::string_view domain = std::string_view(addr).substr(at + 1);
  if (domain.find('.') == std::string_view::npos) return std::nullopt;
  if (addr.size() > 254) return std::nullopt;
  if (domain.find('@') != std::string_view::npos) return std::nullopt;
  for (size_t i = 0; i < addr.size();) {
    char32_t c = utf8_next(addr, i);
    if (is_white_space(c) || is_control(c)) return std::nullopt;
  }
  return addr;
}

// ---- Times ----

namespace {

using namespace std::chrono;

// Days from 1970-01-01 of 0000-01-01 and of 10000-01-01: the range whose dates print as
// four-digit years.
constexpr int64_t kFirstDay = -719528;
constexpr int64_t kEndDay = 2932897;

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::optional<date::sys_days> day_of(int64_t ms) {
  int64_t day = floor_div(ms, 86'400'000);
  if (day < kFirstDay || day >= kEndDay) return std::nullopt;
  return date::sys_days(date::days(static_cast<int>(day)));
}

}  // namespace

std::string utc_text_from_ms(int64_t ms) {
  if (!day_of(ms)) return {};
  return date::format("%FT%TZ", date::sys_time<milliseconds>(milliseconds(ms)));
}

std::string now_utc_text() {
  return utc_text_from_ms(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

std::string ms_to_ymd(int64_t ms) {
  auto day = day_of(ms);
  if (!day) return {};
  return date::format("%F", *day);
}

const date::time_zone* time_zone_named(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

const date::time_zone* local_time_zone() {
  // TZ, when it names a zone (":Europe/Paris" or a path into the zone folder), comes
  // first, as it does for the C library; then the system's setting.
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view name = tz;
    if (name.front() == ':') name.remove_prefix(1);
    if (auto pos = name.find("zoneinfo/"); name.starts_with("/") && pos != std::string_view::npos) {
      name.remove_prefix(pos + 9);
    }
    if (auto* zone = time_zone_named(name)) return zone;
    return time_zone_named("UTC");
  }
  try {
    return date::current_zone();
  } catch (...) {
    return time_zone_named("UTC");
  }
}

int64_t local_day_end_ms(int64_t ms, const date::time_zone* zone) {
  auto day = day_of(ms);
  if (!day) return ms;
  if (!zone) return duration_cast<milliseconds>((*day + 23h + 59min + 59s).time_since_epoch()).count();
  try {
    date::sys_time<milliseconds> tp{milliseconds(ms)};
    auto local = zone->to_local(tp);
    auto local_day = date::floor<date::days>(local);
    date::local_seconds end = local_day + 23h + 59min + 59s;
    auto info = zone->get_info(end);
    if (info.result != date::local_info::unique) return ms;
    auto utc = date::sys_seconds((end - info.first.offset).time_since_epoch());
    return duration_cast<milliseconds>(utc.time_since_epoch()).count();
  } catch (...) {
    return ms;
  }
}

int64_t local_day_end_ms(int64_t ms) { return local_day_end_ms(ms, local_time_zone()); }

// ---- Money ----

int currency_minor_digits(std::string_view code) {
  std::string up(code);
  for (char& c : up) c = ascii_upper(c);
  static constexpr std::string_view kZero[] = {"BIF", "CLP", "DJF", "GNF", "JPY", "KMF",
                                               "KRW", "MGA", "PYG", "RWF", "UGX", "VND",
                                               "VUV", "XAF", "XOF", "XPF"};
  static constexpr std::string_view kThree[] = {"BHD", "JOD", "KWD", "OMR", "TND"};
  if (std::find(std::begin(kZero), std::end(kZero), up) != std::end(kZero)) return 0;
  if (std::find(std::begin(kThree), std::end(kThree), up) != std::end(kThree)) return 3;
  return 2;
}

std::string format_money(int64_t amount_minor, std::string_view code) {
  int d = currency_minor_digits(code);
  // The magnitude is taken in unsigned arithmetic so the most negative amount has one.
  uint64_t magnitude = amount_minor < 0 ? uint64_t{0} - static_cast<uint64_t>(amount_minor)
                                        : static_cast<uint64_t>(amount_minor);
  uint64_t scale = 1;
  for (int i = 0; i < d; ++i) scale *= 10;
  uint64_t whole = magnitude / scale;
  uint64_t fraction = magnitude % scale;

  std::string digits = std::to_string(whole);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped.push_back(',');
    grouped.push_back(digits[i]);
  }
  std::string up(code);
  for (char& c : up) c = ascii_upper(c);

  std::string out = amount_minor < 0 ? "-" : "";
  out += grouped;
  if (d > 0) out += fmt::format(".{:0{}}", fraction, d);
  out.push_back(' ');
  out += up;
  return out;
}

}  // namespace tv
