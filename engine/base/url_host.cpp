// The host of an absolute URL by the URL Standard's rules. International names go
// through ICU's UTS #46 mapping; this file is compiled on its own so that only programs
// that ask for a URL host load ICU (the hook program does not).
#include "engine/base/url_host.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine/base/text.h"
#include "engine/base/unicode.h"

namespace tv {

namespace {

bool url_digit(char c) { return c >= '0' && c <= '9'; }

int url_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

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
    if (s[i] == '%' && i + 2 < s.size() && url_hex_value(s[i + 1]) >= 0 && url_hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(url_hex_value(s[i + 1]) * 16 + url_hex_value(s[i + 2])));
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
    int d = url_hex_value(c);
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
  if (!last.empty() && std::all_of(last.begin(), last.end(), url_digit)) return true;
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

// Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
std::string url_input_clean(std::string_view text) {
  while (!text.empty() && static_cast<uint8_t>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<uint8_t>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string in;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') in.push_back(c);
  }
  return in;
}

}  // namespace

std::optional<std::string> url_host(std::string_view text) {
  const std::string in = url_input_clean(text);

  if (in.empty() || !ascii_letter(in[0])) return std::nullopt;
  size_t i = 1;
  while (i < in.size() && (ascii_letter(in[i]) || url_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) ++i;
  if (i >= in.size() || in[i] != ':') return std::nullopt;
  std::string scheme = ascii_lower(std::string_view(in).substr(0, i));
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
    bool drive = authority.size() == 2 && ascii_letter(authority[0]) &&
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
      if (!url_digit(c)) return std::nullopt;
      value = std::min<uint32_t>(value * 10 + static_cast<uint32_t>(c - '0'), 70000);
    }
    if (value > 65535) return std::nullopt;
  }
  if (host_text.empty()) return std::nullopt;  // refused for special schemes, no host otherwise

  auto host = host_parse(host_text, special);
  if (!host || host->empty()) return std::nullopt;
  std::string lowered = ascii_lower(*host);
  if (lowered.starts_with("www.")) lowered.erase(0, 4);
  return lowered;
}

// ---- Web addresses ----
//
// The basic parser of the URL Standard for the two web schemes only: the authority, the
// path with its dot segments, the query and their percent-encode sets.

namespace {


void url_encode_into(std::string& out, char c, std::string_view extra) {
  const auto b = static_cast<uint8_t>(c);
  if (b <= 0x20 || b >= 0x7F || extra.find(c) != std::string_view::npos) {
    out += fmt::format("%{:02X}", b);
  } else {
    out.push_back(c);
  }
}

bool url_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool url_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string lower = ascii_lower(s);
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

}  // namespace

std::string WebUrl::href() const {
  std::string out = scheme + "://" + host;
  if (!port.empty()) out += ":" + port;
  out += path;
  if (query) out += "?" + *query;
  return out;
}

std::optional<WebUrl> web_url_parse(std::string_view text) {
  const std::string in = url_input_clean(text);
  const size_t colon = in.find(':');
  if (colon == std::string::npos) return std::nullopt;
  WebUrl url;
  url.scheme = ascii_lower(std::string_view(in).substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  std::string_view rest = std::string_view(in).substr(colon + 1);
  auto is_slash = [](char c) { return c == '/' || c == '\\'; };
  while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);

  size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  rest.remove_prefix(end);

  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    url.has_credentials = !userinfo.empty() && userinfo != ":";
    authority.remove_prefix(at + 1);
  }
  size_t port_colon = std::string_view::npos;
  bool in_brackets = false;
  for (size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    if (authority[k] == ']') in_brackets = false;
    if (authority[k] == ':' && !in_brackets) {
      port_colon = k;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, port_colon);
  if (host_text.empty()) return std::nullopt;
  auto host = host_parse(host_text, true);
  if (!host || host->empty()) return std::nullopt;
  url.host_is_ip = host_text.front() == '[' || ends_in_number(*host);
  url.host = host_text.front() == '[' ? "[" + *host + "]" : ascii_lower(*host);
  if (port_colon != std::string_view::npos) {
    const std::string_view port = authority.substr(port_colon + 1);
    uint32_t value = 0;
    for (char c : port) {
      if (!url_digit(c)) return std::nullopt;
      value = std::min<uint32_t>(value * 10 + static_cast<uint32_t>(c - '0'), 70000);
    }
    if (value > 65535) return std::nullopt;
    const uint32_t fallback = url.scheme == "http" ? 80 : 443;
    if (!port.empty() && value != fallback) url.port = std::to_string(value);
  }

  // The path: segments between slashes (a backslash is one too), dot segments resolved.
  size_t path_end = 0;
  while (path_end < rest.size() && rest[path_end] != '?' && rest[path_end] != '#') ++path_end;
  std::string_view path = rest.substr(0, path_end);
  rest.remove_prefix(path_end);
  std::vector<std::string> segments;
  if (!path.empty()) path.remove_prefix(1);  // the slash that ended the authority
  for (;;) {
    size_t cut = 0;
    while (cut < path.size() && !is_slash(path[cut])) ++cut;
    const std::string_view raw = path.substr(0, cut);
    const bool last = cut >= path.size();
    if (url_double_dot(raw)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (url_single_dot(raw)) {
      if (last) segments.emplace_back();
    } else {
      std::string segment;
      for (char c : raw) url_encode_into(segment, c, "\"#<>?`{}");
      segments.push_back(std::move(segment));
    }
    if (last) break;
    path.remove_prefix(cut + 1);
  }
  for (const auto& segment : segments) {
    url.path.push_back('/');
    url.path.append(segment);
  }
  if (url.path.empty()) url.path.push_back('/');

  if (!rest.empty() && rest.front() == '?') {
    rest.remove_prefix(1);
    std::string query;
    for (char c : rest.substr(0, rest.find('#'))) url_encode_into(query, c, "\"#<>'");
    url.query = std::move(query);
  }
  return url;
}

}  // namespace tv
