// Server checks and the curl look.
#include "engine/permit/looks/web.h"

#include <array>
#include <string>

#include "engine/base/text.h"
#include "engine/base/unicode.h"

namespace tv {
namespace {

constexpr std::array<std::string_view, 23> kCurlLongAlone = {
    "get",      "head",       "fail",         "ipv4",         "ipv6",           "http2",
    "silent",   "include",    "verbose",      "globoff",      "http1.1",        "tlsv1.2",
    "tlsv1.3",  "disable",    "location",     "insecure",     "no-buffer",      "show-error",
    "compressed", "progress-bar", "no-keepalive", "fail-with-body", "no-progress-meter"};
constexpr std::array<std::string_view, 17> kCurlLongValue = {
    "url",      "user",      "retry",      "range",       "header",       "output",
    "cookie",   "referer",   "request",    "max-time",    "write-out",    "user-agent",
    "max-redirs", "retry-delay", "max-filesize", "retry-max-time", "connect-timeout"};
constexpr std::string_view kCurlLettersAlone = "sSLIikfv46gNq#";
constexpr std::string_view kCurlLettersValue = "AeHmwXoubr";

LookOutcome curl_word_unknown(const LookWord& w) {
  if (!w.known || w.has_brace) return look_objection("where " + w.written + " leads is not known");
  return std::nullopt;
}

// The value of an option that takes one: written behind it, else the next word, consumed.
std::expected<std::string, LookObjection> curl_value_take(std::span<const LookWord> words, size_t& i,
                                                          std::optional<std::string> inline_value,
                                                          const std::string& shown) {
  if (inline_value) return *inline_value;
  if (i + 1 >= words.size()) return std::unexpected(LookObjection{shown + " with nothing behind it", false});
  if (LookOutcome bad = curl_word_unknown(words[i + 1])) return std::unexpected(*bad);
  return words[++i].text;
}

}  // namespace

LookOutcome look_server_names(const LookContext& looks, std::span<const LookWord> words) {
  for (const LookWord& w : words) {
    if (!w.has_dollar) continue;
    for (const auto& [scope, name] : word_variable_refs(w.written, looks.powershell)) {
      if (scope.empty() && looks.script_values.contains(ascii_lower(name))) continue;
      return look_objection("a name the machine fills goes to a server: " + name);
    }
  }
  return std::nullopt;
}

LookOutcome look_web_address(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower.starts_with("http://") || lower.starts_with("https://")) return std::nullopt;
  return look_objection("no address that begins with http: " + std::string(text));
}

LookOutcome look_curl_option(std::string_view name, std::string_view value) {
  const std::string lower = ascii_lower(value);
  if (name == "H" || name == "header") {
    if (value.starts_with('@')) return look_objection("the headers are read from a file");
  } else if (name == "X" || name == "request") {
    if (lower != "get" && lower != "head" && lower != "options") return look_objection("it does more than fetch");
  } else if (name == "b" || name == "cookie") {
    if (value.find('=') == std::string_view::npos) return look_objection("the cookies are read from a file");
  } else if (name == "o" || name == "output") {
    if (lower != "-" && lower != "nul" && lower != "$null" && lower != "/dev/null")
      return look_objection("what comes back is written into a file");
  } else if (name == "w" || name == "write-out") {
    if (value.starts_with('@') || lower.find("%output") != std::string::npos ||
        lower.find("%{output") != std::string::npos)
      return look_objection("a file is read or written by the pattern");
  } else if (name == "url") {
    return look_web_address(value);
  }
  return std::nullopt;
}

LookOutcome look_curl(const LookContext& looks, std::span<const LookWord> words) {
  if (LookOutcome out = look_server_names(looks, words)) return out;
  for (size_t i = 0; i < words.size(); ++i) {
    const LookWord& w = words[i];
    if (LookOutcome bad = curl_word_unknown(w)) return bad;
    const std::string& t = w.text;
    if (t.empty()) continue;
    if (t.size() == 1) {
      if (LookOutcome out = look_web_address(t)) return out;
      continue;
    }
    if (t.starts_with("--")) {
      const std::string rest = t.substr(2);
      const size_t eq = rest.find('=');
      const std::string name = rest.substr(0, eq);
      std::optional<std::string> inline_value;
      if (eq != std::string::npos) inline_value = rest.substr(eq + 1);
      if (!inline_value && one_of(kCurlLongAlone, name)) continue;
      if (!one_of(kCurlLongValue, name)) return look_objection("an option of curl that is not known: --" + name);
      std::expected<std::string, LookObjection> value = curl_value_take(words, i, inline_value, name);
      if (!value) return value.error();
      if (LookOutcome out = look_curl_option(name, *value)) return out;
      continue;
    }
    if (t.starts_with('-')) {
      for (size_t k = 1; k < t.size(); ++k) {
        const char letter = t[k];
        if (kCurlLettersAlone.find(letter) != std::string_view::npos) continue;
        if (kCurlLettersValue.find(letter) == std::string_view::npos) {
          // A letter beyond ASCII is named whole, not by its first byte.
          size_t after = k;
          utf8_step(t, after);
          return look_objection("an option of curl that is not known: -" + t.substr(k, after - k));
        }
        const std::string shown(1, letter);
        std::optional<std::string> inline_value;
        if (k + 1 < t.size()) inline_value = t.substr(k + 1);
        std::expected<std::string, LookObjection> value = curl_value_take(words, i, inline_value, shown);
        if (!value) return value.error();
        if (LookOutcome out = look_curl_option(shown, *value)) return out;
        break;
      }
      continue;
    }
    if (LookOutcome out = look_web_address(t)) return out;
  }
  return std::nullopt;
}

}  // namespace tv
