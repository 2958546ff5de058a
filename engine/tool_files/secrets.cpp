// Secret and e-mail patterns. See secrets.h.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "engine/tool_files/secrets.h"

#include <pcre2.h>

#include <algorithm>
#include <array>
#include <memory>

#include "engine/base/unicode.h"

namespace tv {

namespace {

// One compiled pattern (UTF and UCP, JIT when available) with a bounded match.
class SecretRegex {
 public:
  explicit SecretRegex(const char* pattern) {
    int err = 0;
    PCRE2_SIZE at = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF,
                          &err, &at, nullptr);
    if (code_) (void)pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    context_ = pcre2_match_context_create(nullptr);
    if (context_) pcre2_set_match_limit(context_, 1'000'000);
  }
  ~SecretRegex() {
    pcre2_match_context_free(context_);
    pcre2_code_free(code_);
  }
  SecretRegex(const SecretRegex&) = delete;
  SecretRegex& operator=(const SecretRegex&) = delete;

  /// The start and end of the first match at or after `from`; none as (npos, npos).
  std::pair<size_t, size_t> find(std::string_view text, size_t from) const {
    if (!code_) return {std::string_view::npos, std::string_view::npos};
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, md, context_);
    std::pair<size_t, size_t> out{std::string_view::npos, std::string_view::npos};
    if (rc > 0) {
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      out = {ov[0], ov[1]};
    }
    pcre2_match_data_free(md);
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_context* context_ = nullptr;
};

const std::array<const char*, 7> kSecretPatternTexts = {
    // the opening line of a PEM private key block
    R"((?i)-----BEGIN (?:[A-Z0-9]+ )*PRIVATE KEY-----)",
    // service keys and tokens by their prefixes: payment and model services, code hosting,
    // chat workspaces, cloud access key ids
    R"((?i)\b(?:sk[_-](?:(?:live|test|proj|ant)[_-])?|rk_(?:live|test)_|gh[pousr]_|github_pat_|xox[baprs]-|xapp-|AKIA|ASIA)[A-Za-z0-9_-]{8,})",
    // a JSON Web Token
    R"(\beyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)",
    // a user name and password in an address
    R"((?i)\b[a-z][a-z0-9+.-]*://[^\s/:]+:[^\s/@]+@)",
    // an assignment of a secret
    R"((?i)\b(?:password|passwd|pwd|api[ _-]?key|access[ _-]?key|secret|token|cookie|authorization|connection[ _-]?string)\b["']?\s*[:=]\s*["']?[^\s"'`,;]{3,})",
    // a bearer token
    R"((?i)\bBearer\s+[A-Za-z0-9._~+/-]{8,})",
    // storage and database connection strings
    R"((?i)\b(?:AccountKey|SharedAccessSignature|Server|Data Source)\s*=[^;\n]*;)",
};

const std::vector<std::unique_ptr<SecretRegex>>& secret_patterns() {
  static const auto compiled = [] {
    std::vector<std::unique_ptr<SecretRegex>> v;
    for (const char* p : kSecretPatternTexts) v.push_back(std::make_unique<SecretRegex>(p));
    return v;
  }();
  return compiled;
}

const SecretRegex& email_pattern() {
  static const SecretRegex compiled(R"((?i)[a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,})");
  return compiled;
}

bool secret_run_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '_';
}

bool hex_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool secret_patterns_match(std::string_view text) {
  for (const auto& re : secret_patterns())
    if (re->find(text, 0).first != std::string_view::npos) return true;
  return false;
}

std::pair<std::string, std::vector<size_t>> email_addresses_mask(std::string_view text) {
  std::string out;
  std::vector<size_t> ends;
  size_t at = 0;
  while (at <= text.size()) {
    auto [s, e] = email_pattern().find(text, at);
    if (s == std::string_view::npos) break;
    out.append(text.substr(at, s - at));
    out += "[email removed]";
    ends.push_back(out.size());
    at = e > s ? e : e + 1;
  }
  if (at < text.size()) out.append(text.substr(at));
  return {out, ends};
}

bool text_looks_secret(std::string_view text) {
  if (secret_patterns_match(text)) return true;
  const std::string masked = email_addresses_mask(text).first;
  size_t i = 0;
  while (i < masked.size()) {
    if (!secret_run_char(masked[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    bool lower = false, upper = false, digit = false;
    size_t hex_run = 0, hex_best = 0;
    while (j < masked.size() && secret_run_char(masked[j])) {
      const char c = masked[j];
      lower |= c >= 'a' && c <= 'z';
      upper |= c >= 'A' && c <= 'Z';
      digit |= c >= '0' && c <= '9';
      hex_run = hex_char(c) ? hex_run + 1 : 0;
      hex_best = std::max(hex_best, hex_run);
      ++j;
    }
    if (hex_best >= 32 || (j - i >= 32 && lower && upper && digit)) return true;
    i = j;
  }
  return false;
}

bool path_looks_secret(std::string_view name) {
  const std::string n = shell_ascii_lower(name);
  auto ends = [&](std::string_view s) { return std::string_view(n).ends_with(s); };
  if (n.starts_with(".env") || ends(".env") || n.starts_with("id_rsa") || n.starts_with("id_ed25519")) return true;
  static constexpr std::string_view kWords[] = {"secret",  "credential", "password", "passwd",          "token",
                                                "private", "apikey",     "api_key",  "api-key",         "api key",
                                                "serviceaccount", "service_account", "service-account", "service account"};
  for (auto w : kWords)
    if (n.find(w) != std::string::npos) return true;
  static constexpr std::string_view kLocks[] = {"yarn.lock",     "cargo.lock",     "poetry.lock",       "gemfile.lock",      "podfile.lock",
                                                "composer.lock", "pnpm-lock.yaml", "package-lock.json", "packages.lock.json"};
  for (auto l : kLocks)
    if (n == l) return true;
  static constexpr std::string_view kEnds[] = {".min.js", ".map", ".pem", ".key", ".p12", ".pfx", ".keystore",
                                               ".jks",    ".crt", ".cer", ".der", ".kdbx", ".gpg", ".asc"};
  for (auto e : kEnds)
    if (ends(e)) return true;
  return false;
}

}  // namespace tv
