// Text and number utilities: UTF-8 walking, cutting, hex, escaping, query strings, URL
// hosts, e-mail addresses, dates, the local time zone and money amounts.
#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/base/utf8.h"

#include <arpa/inet.h>
#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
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

// Decodes one character at s[i] and advances i. An ill-formed sequence yields U+FFFD and
// consumes its maximal valid prefix (at least one byte), as the Unicode standard advises.
char32_t utf8_next(std::string_view s, size_t& i, bool* ok = nullptr) {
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
  size_t j = i + 1;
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


bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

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

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::optional<std::string> list_has_prefix_ci(const std::vector<std::string>& list, std::string_view prefix) {
  for (const std::string& item : list)
    if (shell_lower(std::string_view(item)).starts_with(prefix)) return item;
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

std::string_view text_trim(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t next = start;
    if (!is_unicode_space(utf8_next(text, next))) break;
    start = next;
  }
  size_t end = start;  // end of the last character that is not white space
  for (size_t i = start; i < text.size();) {
    char32_t c = utf8_next(text, i);
    if (!is_unicode_space(c)) end = i;
  }
  return text.substr(start, end - start);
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

// ---- URL hosts ----
//
// Only the part of the URL Standard's basic parser that decides the host is followed here:
// the scheme, the authority of special and non-special schemes, and the host parser
// (IPv6, IPv4 numbers in any base, international names through UTS #46, opaque hosts).

namespace {

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

bool is_forbidden_host_cp(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_cp(char c) {
  auto b = static_cast<uint8_t>(c);
  return is_forbidden_host_cp(c) || b <= 0x1F || c == '%' || b == 0x7F;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// An IPv4 number part: decimal, 0x-prefixed hex, or 0-prefixed octal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  if (part.empty()) return 0;
  uint64_t v = 0;
  for (char c : part) {
    int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * radix + d;
    if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // too big either way; keep it from wrapping
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> ipv4_parse(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t addr = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) addr += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (addr >> 24) & 255, (addr >> 16) & 255, (addr >> 8) & 255,
                     addr & 255);
}

// "[...]" with the address written the Standard's way: lower-case hex pieces, the first
// longest run of two or more zero pieces compressed.
std::optional<std::string> ipv6_host(std::string_view inside) {
  std::string text(inside);
  if (text.find('%') != std::string::npos) return std::nullopt;
  in6_addr a{};
  if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return std::nullopt;
  uint16_t pieces[8];
  for (int i = 0; i < 8; ++i) pieces[i] = static_cast<uint16_t>(a.s6_addr[2 * i] << 8 | a.s6_addr[2 * i + 1]);
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

const UIDNA* uts46() {
  static const UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                   UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &err);
    return U_FAILURE(err) ? nullptr : p;
  }();
  return idna;
}

// UTS #46 ToASCII with the URL Standard's settings (CheckHyphens and VerifyDnsLength off).
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  const UIDNA* idna = uts46();
  if (!idna) return std::nullopt;
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                       out.data(), static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(err) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> host_parse(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return ipv6_host(input.substr(1, input.size() - 2));
  }
  if (!special) {
    // Opaque host: forbidden characters refused, the rest percent-encoded as C0 controls.
    std::string out;
    for (char c : input) {
      if (c != '%' && is_forbidden_host_cp(c)) return std::nullopt;
      auto b = static_cast<uint8_t>(c);
      if (b <= 0x1F || b >= 0x7F) {
        out += fmt::format("%{:02X}", b);
      } else {
        out.push_back(c);
      }
    }
    return out;
  }
  std::string domain = percent_decode(input);
  if (!utf8_valid(domain)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (char c : *ascii) {
    if (is_forbidden_domain_cp(c)) return std::nullopt;
  }
  if (ends_in_number(*ascii)) return ipv4_parse(*ascii);
  return ascii;
}

}  // namespace

std::optional<std::string> url_host(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
  while (!text.empty() && static_cast<uint8_t>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<uint8_t>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string in;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') in.push_back(c);
  }

  if (in.empty() || !is_alpha(in[0])) return std::nullopt;
  size_t i = 1;
  while (i < in.size() && (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) ++i;
  if (i >= in.size() || in[i] != ':') return std::nullopt;
  std::string scheme = ascii_lowered(std::string_view(in).substr(0, i));
  std::string_view rest = std::string_view(in).substr(i + 1);
  bool special = is_special_scheme(scheme);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  if (scheme == "file") {
    if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return std::nullopt;
    rest.remove_prefix(2);
  } else if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else {
    if (rest.size() < 2 || rest[0] != '/' || rest[1] != '/') return std::nullopt;
    rest.remove_prefix(2);
  }

  size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);

  if (scheme == "file") {
    // file: has no user or port; a drive letter is a path, and localhost means no host.
    bool drive = authority.size() == 2 && is_alpha(authority[0]) &&
                 (authority[1] == ':' || authority[1] == '|');
    if (authority.empty() || drive) return std::nullopt;
    auto host = host_parse(authority, true);
    if (!host || *host == "localhost") return std::nullopt;
    return host->starts_with("www.") ? host->substr(4) : *host;
  }

  size_t at = authority.rfind('@');
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (at != std::string_view::npos && host_port.empty()) return std::nullopt;

  size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (size_t k = 0; k < host_port.size(); ++k) {
    if (host_port[k] == '[') in_brackets = true;
    if (host_port[k] == ']') in_brackets = false;
    if (host_port[k] == ':' && !in_brackets) {
      colon = k;
      break;
    }
  }
  std::string_view host_text = host_port.substr(0, colon);
  if (colon != std::string_view::npos) {
    std::string_view port = host_port.substr(colon + 1);
    uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
      value = std::min<uint32_t>(value * 10 + static_cast<uint32_t>(c - '0'), 70000);
    }
    if (value > 65535) return std::nullopt;
  }
  if (host_text.empty()) return std::nullopt;  // refused for special schemes, no host otherwise

  auto host = host_parse(host_text, special);
  if (!host || host->empty()) return std::nullopt;
  std::string lowered = ascii_lowered(*host);
  if (lowered.starts_with("www.")) lowered.erase(0, 4);
  return lowered;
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
  std::string addr = ascii_lowered(s);

  size_t at = addr.find('@');
  if (at == std::string::npos || at == 0) return std::nullopt;
  std::string_view domain = std::string_view(addr).substr(at + 1);
  if (domain.find('.') == std::string_view::npos) return std::nullopt;
  if (addr.size() > 254) return std::nullopt;
  if (domain.find('@') != std::string_view::npos) return std::nullopt;
  for (size_t i = 0; i < addr.size();) {
    char32_t c = utf8_next(addr, i);
    if (is_unicode_space(c) || is_control(c)) return std::nullopt;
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
