// Command words and paths; see words.h.
#include "engine/permit/shell/words.h"

#include <algorithm>

#include "engine/base/path_text.h"
#include "engine/base/unicode.h"
#include "engine/permit/shell/path_forms.h"

namespace tv {
namespace {

// Names that a backslash cannot hide: "\rm" still runs rm in Bash.
constexpr std::string_view kUnhideable[] = {
    // destructive commands
    "rm", "rd", "ri", "dd", "del", "halt", "rmdir", "erase", "shred", "fdisk", "unlink", "rimraf", "format",
    "parted", "reboot", "dropdb", "bcdedit", "sdelete", "db:drop", "db drop", "flushdb", "diskpart", "shutdown",
    "diskutil", "db reset", "db:reset", "flushall", "clear-disk", "drop table", "remove-item", "drop schema",
    "format-volume", "stop-computer", "drop database", "migrate reset", "--force-reset", "dropdatabase(",
    "truncate table", "initialize-disk", "remove-partition", "restart-computer",
    // shells, launchers and interpreters
    "sh", "py", "zsh", "cmd", "env", "wsl", "npx", "bun", "php", "tsx", "lua", "bash", "dash", "pwsh", "sudo",
    "time", "exec", "nice", "pnpx", "bunx", "node", "deno", "ruby", "perl", "xargs", "nohup", "start", "winpty",
    "python", "source", "command", "builtin", "timeout", "python3", "ts-node", "rscript", "powershell",
    "start-process",
    // network and database clients
    "xh", "iwr", "irm", "curl", "wget", "http", "psql", "https", "mysql", "mongo", "sqlcmd", "duckdb", "mariadb",
    "sqlite3", "mongosh", "redis-cli", "cockroach", "invoke-webrequest", "invoke-restmethod"};

// PowerShell options whose value is the next word.
constexpr std::string_view kValueOptions[] = {
    "ea", "ev", "wa", "wv", "iv", "ov", "ob", "pv", "infa", "type", "proga", "value", "filter", "stream",
    "include", "exclude", "encoding", "itemtype", "outbuffer", "credential", "erroraction", "outvariable",
    "errorvariable", "warningaction", "progressaction", "warningvariable", "pipelinevariable",
    "informationaction", "informationvariable"};

bool unhideable(std::string_view name) {
  for (std::string_view n : kUnhideable) {
    if (n == name) return true;
  }
  for (std::string_view n : system_change_commands) {
    if (n == name) return true;
  }
  return false;
}

bool is_option(const ShellWord& w) { return !w.quoted && !w.text.empty() && w.text[0] == '-'; }

bool takes_value(const ShellWord& w) {
  if (!is_option(w) || w.text.find(':') != std::string::npos) return false;
  std::string name = unicode_lower(std::string_view(w.text).substr(1));
  for (std::string_view o : kValueOptions) {
    if (o == name) return true;
  }
  return false;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string strip_suffix(std::string s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.erase(s.size() - suffix.size());
  return s;
}

// Path components for the equality of list entries: `/` and `\` separate, empty and "."
// components do not count, a leading separator does.
std::pair<bool, std::vector<std::string_view>> components(std::string_view path) {
  std::vector<std::string_view> parts;
  bool rooted = !path.empty() && (path[0] == '/' || path[0] == '\\');
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t sep = path.find_first_of("/\\", i);
    if (sep == std::string_view::npos) sep = path.size();
    std::string_view part = path.substr(i, sep - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = sep + 1;
  }
  return {rooted, parts};
}

}  // namespace

std::string shell_command_name(std::string_view word) {
  // The usual case, a bare lower-case name such as "git" or "sort", is its own name; the
  // general path below costs more than the rest of many a command's check.
  const bool bare = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '+';
  });
  if (bare) return std::string(word);
  if (word.find('\\') != std::string_view::npos && word.find_first_of("/:") == std::string_view::npos &&
      !(word.starts_with('.') || word.starts_with('\\') || word.starts_with('~'))) {
    std::string bare;
    for (char c : word) {
      if (c != '\\') bare.push_back(c);
    }
    std::string name = strip_suffix(unicode_lower(bare), ".exe");
    if (unhideable(name)) return name;
  }
  std::string path(word);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::size_t slash = path.rfind('/');
  std::string name = unicode_lower(slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1));
  for (std::string_view ext : {".exe", ".cmd", ".bat", ".ps1", ".com"}) {
    if (name.ends_with(ext)) {
      name.erase(name.size() - ext.size());
      break;
    }
  }
  return name;
}

std::vector<ShellWord> shell_positional_words(std::span<const ShellWord> words) {
  std::vector<ShellWord> out;
  for (std::size_t k = 0; k < words.size(); ++k) {
    const ShellWord& w = words[k];
    if (w.redirect_target || is_option(w)) continue;
    if (k > 0 && takes_value(words[k - 1])) continue;
    out.push_back(w);
  }
  return out;
}

bool shell_name_in(std::span<const std::string_view> names, std::string_view text) {
  for (std::string_view n : names) {
    if (n == text) return true;
  }
  return false;
}

ShellNameKinds&& ShellNameKinds::add(std::span<const std::string_view> names, unsigned kind) && {
  for (std::string_view name : names) table_[name] |= kind;
  return std::move(*this);
}

unsigned ShellNameKinds::of(std::string_view name) const {
  const auto it = table_.find(name);
  return it == table_.end() ? 0u : it->second;
}

bool shell_words_have_recurse(std::span<const ShellWord> words) {
  for (const ShellWord& w : words) {
    std::string lower = unicode_lower(w.text);
    if (lower == "--recursive" || lower == "-recurse" || lower == "-r") return true;
  }
  return false;
}

std::optional<std::string> shell_arg_to_path(std::string_view word, std::string_view current_folder) {
  std::string_view t = text_trim(word);
  while (!t.empty() && (t.front() == '\'' || t.front() == '"')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '\'' || t.back() == '"')) t.remove_suffix(1);
  if (t.empty()) return std::nullopt;
  if (t.find_first_of("$%`") != std::string_view::npos || t.front() == '~') return std::nullopt;
  std::string p(t);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  p = path_strip_verbatim(p);
  if (p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':') return p;
  if (!p.empty() && p[0] == '/') {
    std::size_t start = p.find_first_not_of('/');
    std::string rest = start == std::string::npos ? std::string() : p.substr(start);
    std::size_t slash = rest.find('/');
    std::string_view first = std::string_view(rest).substr(0, slash == std::string::npos ? rest.size() : slash);
    if (first.size() == 1 && is_ascii_letter(first[0])) {
      // A Git Bash or WSL drive form: /c/Users/x is C:/Users/x.
      return std::string(first) + ":/" + (slash == std::string::npos ? std::string() : rest.substr(slash + 1));
    }
    return "/" + rest;
  }
  std::string folder(current_folder);
  for (char& c : folder) {
    if (c == '\\') c = '/';
  }
  // The root folder already ends in "/": a second one would make "//x", a network path.
  if (!folder.ends_with('/')) folder += '/';
  return folder + p;
}

void shell_path_list_add(std::vector<std::string>& list, std::string_view current_folder, std::string_view word) {
  if (!shell_word_names_file(word)) return;
  std::optional<std::string> path = shell_arg_to_path(word, current_folder);
  if (!path) return;
  std::string cleaned = path_clean(*path);
  if (cleaned.size() >= 2 && cleaned[1] == ':' && cleaned[0] >= 'a' && cleaned[0] <= 'z') {
    cleaned[0] = static_cast<char>(cleaned[0] - 32);
  }
  auto mine = components(cleaned);
  for (const std::string& existing : list) {
    if (components(existing) == mine) return;
  }
  list.push_back(std::move(cleaned));
}

}  // namespace tv
