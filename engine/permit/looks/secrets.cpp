// Where keys are kept: name rules on the parts of a path, the private areas of home folders,
// folder walks under one shared entry budget, and wildcard expansion.
#include "engine/permit/looks/secrets.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "engine/base/path_text.h"
#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/permit/shell/inside.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 15> kSecretFolders = {
    ".ssh", ".aws", ".gnupg", ".kube", ".docker", ".azure", ".password-store", ".tollivane-keys",
    "com.tollivane.studio", "etc/ssh", "etc/ssl/private", "etc/sudoers.d", "library/keychains",
    "windows/system32/config", "programdata"};
constexpr std::array<std::string_view, 15> kSecretFiles = {
    "auth.json", ".netrc", "_netrc", ".npmrc", ".pypirc", ".git-credentials", ".git/config", ".git/credentials",
    ".pgpass", ".my.cnf", ".htpasswd", "kubeconfig", "etc/shadow", "etc/sudoers", "etc/master.passwd"};
constexpr std::array<std::string_view, 5> kSecretPrefixes = {".env", "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"};
constexpr std::array<std::string_view, 4> kSampleEndings = {".example", ".sample", ".template", ".dist"};
constexpr std::array<std::string_view, 15> kKeyEndings = {".pem", ".key", ".p12", ".pfx", ".jks",
                                                          ".keystore", ".kdbx", ".ppk", ".p8", ".gpg",
                                                          ".pgp", ".asc", ".ovpn", ".tfstate", ".tfvars"};
constexpr std::array<std::string_view, 15> kSecretWords = {
    "secret",     "credential",      "password",        "passwd",         "apikey",
    "api_key",    "api-key",         "private_key",     "privatekey",     "private-key",
    "service-account", "service_account", "serviceaccount", "keystore", "token"};

bool private_home_part(std::string_view part) {
  return part.starts_with('.') || part == "appdata" || part == "library";
}

bool any_ends(std::string_view text, std::span<const std::string_view> ends) {
  return std::any_of(ends.begin(), ends.end(), [&](std::string_view e) { return text.ends_with(e); });
}

// A folder entry that is a folder itself and not reached through a link.
bool plain_folder(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  return !ec && fs::is_directory(st);
}

std::string entry_text(const fs::path& path) { return utf8_lossy(path.string()); }

// Stored git credentials of a ".git" folder: a remote address with a password, or a long
// user name that is a token, in "config"; else an existing "credentials" file.
LookOutcome git_folder_credentials(const std::string& git) {
  const std::string config = git + "/config";
  std::ifstream in(config, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (line.ends_with('\r')) line.pop_back();
    const size_t scheme = line.find("://");
    if (scheme == std::string::npos) continue;
    std::string_view rest = std::string_view(line).substr(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    const size_t at = rest.rfind('@');
    if (at == std::string_view::npos) continue;
    const std::string_view user = rest.substr(0, at);
    if (user.find(':') != std::string_view::npos || user.size() > 20) return look_keys_objection(config);
  }
  std::error_code ec;
  const std::string credentials = git + "/credentials";
  if (fs::exists(credentials, ec)) return look_keys_objection(credentials);
  return std::nullopt;
}

// One token of a pattern part: a literal, `?`, `*` or a class.
struct GlobToken {
  enum Kind { literal, any, star, klass } kind = literal;
  char32_t ch = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;

  explicit GlobToken(Kind k, char32_t c = 0) : kind(k), ch(c) {}
};

char32_t ascii_fold(char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; }

std::vector<GlobToken> glob_tokens(const std::u32string& p) {
  std::vector<GlobToken> out;
  for (size_t i = 0; i < p.size(); ++i) {
    const char32_t c = p[i];
    if (c == U'?') {
      out.emplace_back(GlobToken::any);
    } else if (c == U'*') {
      if (out.empty() || out.back().kind != GlobToken::star) out.emplace_back(GlobToken::star);
    } else if (c == U'[' && i + 2 < p.size() && p.find(U']', i + 2) != std::u32string::npos) {
      const size_t close = p.find(U']', i + 2);
      GlobToken t(GlobToken::klass);
      size_t k = i + 1;
      if (p[k] == U'^' || p[k] == U'!') {
        t.negated = true;
        ++k;
      }
      while (k < close) {
        if (k + 2 < close && p[k + 1] == U'-') {
          t.ranges.emplace_back(p[k], p[k + 2]);
          k += 3;
        } else {
          t.ranges.emplace_back(p[k], p[k]);
          ++k;
        }
      }
      out.push_back(std::move(t));
      i = close;
    } else {
      out.emplace_back(GlobToken::literal, c);
    }
  }
  return out;
}

bool glob_token_fits(const GlobToken& t, char32_t c) {
  switch (t.kind) {
    case GlobToken::literal:
      return ascii_fold(t.ch) == ascii_fold(c);
    case GlobToken::any:
      return true;
    case GlobToken::klass: {
      if (t.negated && t.ranges.empty()) return true;
      const char32_t f = ascii_fold(c);
      bool in = false;
      for (const auto& [lo, hi] : t.ranges) {
        if ((c >= lo && c <= hi) || (f >= ascii_fold(lo) && f <= ascii_fold(hi))) in = true;
      }
      return in != t.negated;
    }
    case GlobToken::star:
      break;
  }
  return false;
}

}  // namespace

std::vector<std::string> path_parts(std::string_view path) {
  // Secret places are recognised by their names in any case: a near miss is asked about.
  const std::string key = unicode_lower(path_key(path));
  std::vector<std::string> parts;
  size_t at = 0;
  bool first = true;
  while (at <= key.size()) {
    size_t slash = key.find('/', at);
    if (slash == std::string::npos) slash = key.size();
    std::string piece = key.substr(at, slash - at);
    const bool drive = first && piece.size() == 2 && piece[1] == ':';
    if (!drive) piece = piece.substr(0, piece.find(':'));
    while (!piece.empty() && (piece.back() == '.' || piece.back() == ' ')) piece.pop_back();
    if (!piece.empty()) parts.push_back(std::move(piece));
    first = false;
    at = slash + 1;
  }
  return parts;
}

bool parts_look_secret(const std::vector<std::string>& parts) {
  for (const std::string& part : parts) {
    for (size_t t = part.find('~'); t != std::string::npos; t = part.find('~', t + 1)) {
      if (t + 1 < part.size() && part[t + 1] >= '0' && part[t + 1] <= '9') return true;
    }
  }
  std::string joined = "/";
  for (const std::string& part : parts) joined += part + "/";
  for (std::string_view folder : kSecretFolders) {
    if (joined.find("/" + std::string(folder) + "/") != std::string::npos) return true;
  }
  for (std::string_view file : kSecretFiles) {
    if (joined.ends_with("/" + std::string(file) + "/")) return true;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string lower = ascii_lower(parts[i]);
    const bool prefixed = std::any_of(kSecretPrefixes.begin(), kSecretPrefixes.end(),
                                      [&](std::string_view p) { return lower.starts_with(p); });
    if (prefixed && !any_ends(lower, kSampleEndings)) return true;
    if (i + 1 == parts.size() && any_ends(lower, kKeyEndings)) return true;
    const bool word = std::any_of(kSecretWords.begin(), kSecretWords.end(),
                                  [&](std::string_view w) { return lower.find(w) != std::string::npos; });
    if (word && lower.find("tokeniz") == std::string::npos) return true;
  }
  return false;
}

bool parts_in_private_home(const std::vector<std::string>& parts) {
  if (const std::optional<std::string> profile = known_folder_path()) {
    const std::vector<std::string> home = path_parts(*profile);
    if (!home.empty() && parts.size() > home.size() && std::equal(home.begin(), home.end(), parts.begin()) &&
        private_home_part(parts[home.size()]))
      return true;
  }
  for (size_t i = 0; i + 2 < parts.size(); ++i) {
    if ((parts[i] == "users" || parts[i] == "home") && private_home_part(parts[i + 2])) return true;
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "root" && parts[i + 1].starts_with('.')) return true;
  }
  return false;
}

bool path_names_secret(std::string_view path) {
  const std::vector<std::string> parts = path_parts(path);
  return parts_look_secret(parts) || parts_in_private_home(parts);
}

bool path_is_secret_here(std::string_view path, const ShellProject& project) {
  if (path_inside_allowed(project, path)) return false;
  const std::vector<std::string> parts = path_parts(path);
  if (parts_look_secret(parts)) return true;
  if (!parts_in_private_home(parts)) return false;
  const std::string key = path_key(path);
  return std::none_of(project.shell_folders.begin(), project.shell_folders.end(),
                      [&](const std::string& f) { return path_is_inside(key, path_key(f)); });
}

bool path_is_secret(std::string_view path, const ShellProject& project) {
  if (path_is_secret_here(path, project)) return true;
  std::error_code ec;
  const fs::path real = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return false;
  return path_is_secret_here(entry_text(real), project);
}

LookObjection look_keys_objection(std::string_view path) { return {"keys are kept in " + path_clean(path), true}; }

LookOutcome read_reaches_secret(LookContext& looks, std::string_view path, ReadMode mode) {
  if (path_is_secret(path, looks.project)) return look_keys_objection(path);
  if (mode == ReadMode::read_one_file || path_inside_allowed(looks.project, path)) return std::nullopt;
  if (!plain_folder(fs::path(std::string(path)))) return std::nullopt;
  const bool tree = mode == ReadMode::read_folder_tree;
  std::vector<fs::path> stack{fs::path(std::string(path))};
  while (!stack.empty()) {
    const fs::path folder = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (++looks.entries_seen > kLookEntriesMost)
        return look_objection("too much lies in that folder to know what is read");
      const std::string entry = entry_text(it->path());
      if (path_inside_allowed(looks.project, entry)) continue;
      const bool is_folder = plain_folder(it->path());
      if (is_folder && ascii_iequal(it->path().filename().string(), ".git")) {
        if (!tree) continue;
        if (LookOutcome found = git_folder_credentials(entry)) return found;
        continue;
      }
      if (path_is_secret(entry, looks.project)) {
        if (tree || !is_folder) return look_keys_objection(entry);
        continue;
      }
      if (tree && is_folder) stack.push_back(it->path());
    }
  }
  return std::nullopt;
}

LookOutcome glob_paths_expand(LookContext& looks, const std::string& base, std::span<const std::string> parts,
                              std::vector<std::string>& results) {
  if (parts.empty()) {
    results.push_back(base);
    return std::nullopt;
  }
  const std::string& part = parts.front();
  const std::span<const std::string> rest = parts.subspan(1);
  if (part.find_first_of("*?[") == std::string::npos) {
    const std::string next = base.empty() && part.ends_with(':') ? part + "/"
                             : base.empty() || base.ends_with('/') ? base + part
                                                                   : base + "/" + part;
    return glob_paths_expand(looks, next, rest, results);
  }
  const bool any_depth = part == "**";
  std::error_code ec;
  fs::directory_iterator it(fs::path(base.empty() ? std::string(".") : base), ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (++looks.entries_seen > kLookEntriesMost)
      return look_objection("too much lies there to know what the pattern fits");
    const std::string name = entry_text(it->path().filename());
    const std::string entry = base.ends_with('/') ? base + name : base + "/" + name;
    LookOutcome nested;
    if (any_depth) {
      if (plain_folder(it->path())) nested = glob_paths_expand(looks, entry, parts, results);
    } else if (glob_name_matches(part, name)) {
      nested = glob_paths_expand(looks, entry, rest, results);
    }
    if (nested) return nested;
  }
  if (any_depth) return glob_paths_expand(looks, base, rest, results);
  return std::nullopt;
}

bool glob_name_matches(std::string_view pattern, std::string_view name) {
  const std::vector<GlobToken> tokens = glob_tokens(utf8_decode(pattern));
  const std::u32string text = utf8_decode(name);
  // Every token but a star takes exactly one character, so the last star met is the only
  // one worth going back to: each star is retried at most once per character of the name.
  size_t t = 0, c = 0;
  std::optional<size_t> star_token;
  size_t star_char = 0;
  while (c < text.size()) {
    if (t < tokens.size() && tokens[t].kind == GlobToken::star) {
      star_token = t++;
      star_char = c;
    } else if (t < tokens.size() && glob_token_fits(tokens[t], text[c])) {
      ++t;
      ++c;
    } else if (star_token) {
      t = *star_token + 1;
      c = ++star_char;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == GlobToken::star) ++t;
  return t == tokens.size();
}

}  // namespace tv
