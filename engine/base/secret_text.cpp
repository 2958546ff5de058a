// Secret-looking texts and project files worth reading. See secret_text.h. The patterns are
// matched by hand with the meaning of the regular expressions they stand for (Unicode word
// boundaries and white space, ASCII letters without regard to case where so marked); none
// backtracks, so a long text costs a few passes.
#include "engine/base/secret_text.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/text.h"
#include "engine/base/unicode.h"

namespace tv {
namespace {

using Chars = std::u32string;

char32_t ascii_fold(char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; }
bool ascii_alpha(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool ascii_num(char32_t c) { return c >= U'0' && c <= U'9'; }
bool word_cp(char32_t c) { return c == U'_' || is_alphanumeric(c); }
bool word_start(const Chars& t, size_t i) { return i == 0 || !word_cp(t[i - 1]); }
bool word_end(const Chars& t, size_t i) { return i >= t.size() || !word_cp(t[i]); }

// The lower-case ASCII `word` stands at `i`, letters compared without regard to case.
bool at_ci(const Chars& t, size_t i, std::string_view word) {
  if (i + word.size() > t.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (ascii_fold(t[i + k]) != static_cast<char32_t>(word[k])) return false;
  }
  return true;
}

template <typename Pred>
size_t run_end(const Chars& t, size_t i, Pred in_class) {
  while (i < t.size() && in_class(t[i])) ++i;
  return i;
}

// The length of the run at `i`, counted no further than `enough`: a test that needs a few
// characters does not walk a long run again from every place it could start.
template <typename Pred>
size_t run_length_up_to(const Chars& t, size_t i, size_t enough, Pred in_class) {
  size_t n = 0;
  while (n < enough && i + n < t.size() && in_class(t[i + n])) ++n;
  return n;
}

bool pem_private_key(const Chars& t, size_t i) {
  if (!at_ci(t, i, "-----begin ")) return false;
  const size_t from = i + 11;
  const size_t r = run_end(t, from, [](char32_t c) { return ascii_alpha(c) || c == U' '; });
  return r - from >= 11 && at_ci(t, r - 11, "private key") && at_ci(t, r, "-----");
}

bool token_prefix(const Chars& t, size_t i) {
  static constexpr std::array<std::string_view, 16> kPrefixes = {
      "sk-",  "sk_",  "rk-",  "rk_",  "ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_",
      "xoxb-", "xoxa-", "xoxp-", "xoxr-", "xoxs-", "akia"};
  if (!word_start(t, i)) return false;
  for (std::string_view p : kPrefixes) {
    if (!at_ci(t, i, p)) continue;
    auto token_char = [](char32_t c) { return ascii_alpha(c) || ascii_num(c) || c == U'_' || c == U'-'; };
    if (run_length_up_to(t, i + p.size(), 8, token_char) >= 8) return true;
  }
  return false;
}

bool web_token(const Chars& t, size_t i) {
  if (!word_start(t, i) || t.compare(i, 3, U"eyJ") != 0) return false;
  auto part = [](char32_t c) { return ascii_alpha(c) || ascii_num(c) || c == U'_' || c == U'-'; };
  size_t k = run_end(t, i + 3, part);
  if (k == i + 3) return false;
  for (int dot = 0; dot < 2; ++dot) {
    if (k >= t.size() || t[k] != U'.') return false;
    const size_t r = run_end(t, k + 1, part);
    if (r == k + 1) return false;
    k = r;
  }
  return true;
}

bool url_with_password(const Chars& t, size_t i) {
  if (t.compare(i, 3, U"://") != 0) return false;
  size_t s = i;
  bool letter = false;
  while (s > 0 && (ascii_alpha(t[s - 1]) || ascii_num(t[s - 1]) || t[s - 1] == U'+' || t[s - 1] == U'.' ||
                   t[s - 1] == U'-')) {
    letter = letter || ascii_alpha(t[s - 1]);
    --s;
  }
  if (!letter) return false;
  const size_t user_end = run_end(t, i + 3, [](char32_t c) { return !is_white_space(c) && c != U'/' && c != U':'; });
  if (user_end == i + 3 || user_end >= t.size() || t[user_end] != U':') return false;
  const size_t pass_end = run_end(t, user_end + 1, [](char32_t c) { return !is_white_space(c) && c != U'/' && c != U'@'; });
  return pass_end > user_end + 1 && pass_end < t.size() && t[pass_end] == U'@';
}

// The end of a password-like key word at `i`, or 0.
size_t secret_key_word_end(const Chars& t, size_t i) {
  static constexpr std::array<std::string_view, 7> kWords = {"password", "passwd", "pwd",          "secret",
                                                             "token",    "cookie", "authorization"};
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPairs = {
      {{"api", "key"}, {"access", "key"}, {"connection", "string"}}};
  for (std::string_view w : kWords) {
    if (at_ci(t, i, w) && word_end(t, i + w.size())) return i + w.size();
  }
  for (const auto& [first, second] : kPairs) {
    if (!at_ci(t, i, first)) continue;
    size_t k = i + first.size();
    for (size_t skip : {size_t{0}, size_t{1}}) {
      if (skip == 1 && !(k < t.size() && (t[k] == U'_' || t[k] == U' ' || t[k] == U'-'))) continue;
      if (at_ci(t, k + skip, second) && word_end(t, k + skip + second.size())) return k + skip + second.size();
    }
  }
  return 0;
}

bool password_assignment(const Chars& t, size_t i) {
  if (!word_start(t, i)) return false;
  size_t k = secret_key_word_end(t, i);
  if (k == 0) return false;
  auto quote = [](char32_t c) { return c == U'"' || c == U'\''; };
  if (k < t.size() && quote(t[k])) ++k;
  k = run_end(t, k, is_white_space);
  if (k >= t.size() || (t[k] != U':' && t[k] != U'=')) return false;
  k = run_end(t, k + 1, is_white_space);
  if (k < t.size() && quote(t[k])) ++k;
  return run_length_up_to(t, k, 3, [&](char32_t c) {
           return !is_white_space(c) && !quote(c) && c != U'`' && c != U',' && c != U';';
         }) >= 3;
}

bool bearer_credential(const Chars& t, size_t i) {
  if (!word_start(t, i) || !at_ci(t, i, "bearer")) return false;
  const size_t k = run_end(t, i + 6, is_white_space);
  if (k == i + 6) return false;
  return run_length_up_to(t, k, 8, [](char32_t c) {
           return ascii_alpha(c) || ascii_num(c) || std::u32string_view(U"._~+/-").find(c) != std::u32string_view::npos;
         }) >= 8;
}

// A connection-string key, "=", and a ";" later on the same line with something before it.
bool connection_secret(const Chars& t) {
  static constexpr std::array<std::string_view, 4> kKeys = {"accountkey", "sharedaccesssignature", "server",
                                                            "data source"};
  // For each place, where the next ";" or line break stands; walked once from the end.
  std::vector<size_t> next_stop(t.size() + 1, t.size());
  for (size_t k = t.size(); k-- > 0;)
    next_stop[k] = (t[k] == U';' || t[k] == U'\r' || t[k] == U'\n') ? k : next_stop[k + 1];
  for (size_t i = 0; i < t.size(); ++i) {
    if (!word_start(t, i)) continue;
    for (std::string_view key : kKeys) {
      if (!at_ci(t, i, key)) continue;
      const size_t eq = run_end(t, i + key.size(), is_white_space);
      if (eq + 1 >= t.size() || t[eq] != U'=' || t[eq + 1] == U'\r' || t[eq + 1] == U'\n') continue;
      const size_t stop = next_stop[eq + 1] == eq + 1 ? next_stop[eq + 2] : next_stop[eq + 1];
      if (stop < t.size() && t[stop] == U';') return true;
    }
  }
  return false;
}

Chars emails_masked(const Chars& t) {
  auto local = [](char32_t c) {
    return ascii_alpha(c) || ascii_num(c) || std::u32string_view(U"._%+-").find(c) != std::u32string_view::npos;
  };
  auto domain = [](char32_t c) { return ascii_alpha(c) || ascii_num(c) || c == U'.' || c == U'-'; };
  Chars out;
  size_t from = 0;
  for (size_t at = t.find(U'@'); at != Chars::npos; at = t.find(U'@', at + 1)) {
    if (at < from) continue;
    size_t l = at;
    while (l > from && local(t[l - 1])) --l;
    if (l == at) continue;
    const size_t d_end = run_end(t, at + 1, domain);
    size_t end = 0;
    for (size_t q = d_end; q-- > at + 2;) {
      if (t[q] != U'.') continue;
      const size_t letters = run_end(t, q + 1, ascii_alpha);
      if (letters - (q + 1) >= 2) {
        end = letters;
        break;
      }
    }
    if (end == 0) continue;
    out.append(t, from, l - from);
    out += U"[email removed]";
    from = end;
  }
  out.append(t, from, Chars::npos);
  return out;
}

bool long_random_run(const Chars& t) {
  size_t i = 0;
  while (i < t.size()) {
    const size_t r = run_end(t, i, [](char32_t c) { return ascii_alpha(c) || ascii_num(c) || c == U'+' || c == U'_'; });
    if (r - i >= 32) {
      bool hex = true, lower = false, upper = false, digit = false;
      for (size_t k = i; k < r; ++k) {
        const char32_t c = t[k];
        hex = hex && (ascii_num(c) || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F'));
        lower = lower || (c >= U'a' && c <= U'z');
        upper = upper || (c >= U'A' && c <= U'Z');
        digit = digit || ascii_num(c);
      }
      if (hex || (lower && upper && digit)) return true;
    }
    i = r == i ? i + 1 : r;
  }
  return false;
}

}  // namespace

bool text_looks_secret(std::string_view text) {
  const Chars t = utf8_decode(text);
  using Test = bool (*)(const Chars&, size_t);
  static constexpr std::array<Test, 6> kTests = {pem_private_key,   token_prefix,        web_token,
                                                 url_with_password, password_assignment, bearer_credential};
  for (Test test : kTests) {
    for (size_t i = 0; i < t.size(); ++i) {
      if (test(t, i)) return true;
    }
  }
  return connection_secret(t) || long_random_run(emails_masked(t));
}

bool path_looks_secret(std::string_view name) {
  const std::string lower = ascii_lower(name);
  auto ends = [&](std::string_view s) { return lower.ends_with(s); };
  auto holds = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  if (lower.starts_with(".env") || ends(".env")) return true;
  // SSH keys, the public halves too: they name the private ones beside them.
  for (std::string_view key : {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"}) {
    if (lower.starts_with(key)) return true;
  }
  for (std::string_view ext : {".pem", ".key", ".p12", ".pfx", ".jks", ".keystore", ".ppk", ".p8", ".crt", ".cer",
                               ".der", ".kdbx", ".gpg", ".asc"}) {
    if (ends(ext)) return true;
  }
  for (std::string_view word : {"secret", "credential", "password", "passwd", "token", "private", "api_key", "api-key",
                                "api key", "apikey", "service-account", "service_account", "service account"}) {
    if (holds(word)) return true;
  }
  for (std::string_view lock : {".lock", "package-lock.json", "packages.lock.json", "pnpm-lock.yaml",
                                "npm-shrinkwrap.json", "bun.lockb", ".min.js", ".min.css", ".map"}) {
    if (ends(lock)) return true;
  }
  return false;
}

bool project_file_wanted(std::string_view relative_path, uint64_t size) {
  static constexpr std::array<std::string_view, 29> kSkippedFolders = {
      "node_modules", "bower_components", "jspm_packages", "vendor",       "target",   "dist",
      "build",        "out",              "output",        "bin",          "obj",      "Obj",
      "coverage",     "__pycache__",      "venv",          "env",          "site-packages", "Pods",
      "DerivedData",  "Carthage",         "Library",       "Temp",         "Logs",     "UserSettings",
      "tmp",          "temp",             "cache",         "keyword-research", "logs"};
  static constexpr std::array<std::string_view, 41> kTextExtensions = {
      "md",  "mdx", "markdown", "txt",  "rst",    "adoc",  "html",    "htm", "css",   "scss", "js",
      "jsx", "mjs", "cjs",      "ts",   "tsx",    "vue",   "svelte",  "astro", "json", "toml", "yaml",
      "yml", "xml", "plist",    "strings", "py",  "rs",    "go",      "rb",  "php",   "swift", "kt",
      "java", "cs", "dart",     "liquid", "njk",  "ejs",   "hbs",     "csv"};
  if (size > 262144) return false;
  std::vector<std::string> pieces;
  for (const auto& piece : std::filesystem::path(std::string(relative_path))) pieces.push_back(piece.string());
  if (pieces.empty() || pieces.size() > 8) return false;
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    if (pieces[i].starts_with('.') || one_of(kSkippedFolders, pieces[i])) return false;
  }
  const std::string& name = pieces.back();
  if (name.starts_with('.') || path_looks_secret(name)) return false;
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && one_of(kTextExtensions, ascii_lower(name.substr(dot + 1))))
    return true;
  const std::string lower = ascii_lower(name);
  return lower == "changelog" || lower == "license" || lower == "readme";
}

}  // namespace tv
