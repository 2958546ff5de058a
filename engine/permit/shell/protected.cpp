// Protected agent files.
#include "engine/permit/shell/protected.h"

#include <nlohmann/json.hpp>

#include <array>
#include <filesystem>
#include <vector>

#include "engine/base/path_text.h"
#include "engine/base/unicode.h"
#include "engine/permit/shell/copy_into.h"
#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/parser.h"
#include "engine/permit/shell/read_only.h"
#include "engine/permit/shell/words.h"
#include "engine/permit/shell/written.h"

namespace fs = std::filesystem;

namespace tv {

namespace {

// The rest of the key after the project key and "/" is one of the protected names.
bool protected_by_keys(const std::string& key, const std::string& project_key) {
  if (project_key.empty() || !key.starts_with(project_key + "/")) return false;
  const std::string_view rest = std::string_view(key).substr(project_key.size() + 1);
  if (rest == ".mcp.json" || rest == ".claude/settings.json" || rest == ".claude/settings.local.json") return true;
  if (rest.size() >= 14 && rest.starts_with(".claude/hooks/")) return true;
  return rest.size() >= 15 && rest.starts_with(".git/worktrees/");
}

std::optional<std::string> protected_canonical_of(std::string_view path) {
  std::error_code ec;
  fs::path real = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return std::nullopt;
  return real.string();
}

bool protected_word_char(char32_t c) {
  return shell_is_alphanumeric(c) || c == U'-' || c == U'.' || c == U'_';
}

bool protected_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' || c == '?' ||
         c == '[' || c == ']' || c == '_' || c == '{' || c == '}' || static_cast<unsigned char>(c) >= 0x80;
}

std::string replace_all_repeated(std::string text, std::string_view from, std::string_view to) {
  for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return text;
}

std::string protected_normal_form(std::string_view command) {
  std::string t = shell_lower(command);
  for (char& c : t) {
    if (c == '\\') c = '/';
    if (c == '\'' || c == '"' || c == '`') c = ' ';
  }
  t = replace_all_repeated(std::move(t), "//", "/");
  return replace_all_repeated(std::move(t), "/./", "/");
}

// Whether any simple command of the script runs a program that writes files.
bool has_writer(std::string_view command, bool powershell) {
  static constexpr std::array<std::string_view, 49> kWriters = {
      ".",       "cp",       "mv",        "ln",        "mi",          "ni",           "7z",      "py",
      "sh",      "cpi",      "rni",       "ren",       "git",         "tar",          "7za",     "bun",
      "php",     "tsx",      "lua",       "zsh",       "cmd",         "copy",         "move",    "node",
      "deno",    "ruby",     "perl",      "bash",      "dash",        "pwsh",         "rsync",   "xcopy",
      "ditto",   "unzip",    "rename",    "mklink",    "bsdtar",      "python",       "source",  "install",
      "python3", "ts-node",  "rscript",   "robocopy",  "new-item",    "copy-item",    "move-item", "powershell",
      "rename-item"};
  for (const ShellCommand& c : shell_script_commands(command, powershell ? ShellDialect::powershell : ShellDialect::bash)) {
    const std::vector<ShellWord> program = shell_program_words(c.words);
    if (program.empty()) continue;
    const std::string name = shell_command_name(program[0].text);
    if (name == "git" && git_args_read_only(c.words.size(), program)) continue;
    if (name.find("::") != std::string::npos) return true;
    if (name == "expand-archive") return true;
    for (std::string_view w : kWriters) {
      if (w == name) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> path_real_resolve(std::string_view path) {
  fs::path p{std::string(path)};
  std::vector<fs::path> rest;
  while (true) {
    if (auto real = protected_canonical_of(p.string())) {
      fs::path out(*real);
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) out /= *it;
      return out.string();
    }
    fs::path last = p.filename();
    if (last.empty() || last == ".." || !p.has_parent_path() || p.parent_path() == p) return std::nullopt;
    rest.push_back(last);
    p = p.parent_path();
  }
}

bool claude_folder_match(std::string_view key, std::string_view project_key) {
  const std::string c = std::string(project_key) + "/.claude";
  return key == c || (key.starts_with(c) && key.size() > c.size() && key[c.size()] == '/');
}

bool protected_path_check(std::string_view path, std::string_view project_folder) {
  if (protected_by_keys(path_key(path), path_key(project_folder))) return true;
  auto real = path_real_resolve(path);
  auto project = protected_canonical_of(project_folder);
  if (!real || !project) return false;
  return protected_by_keys(path_key(*real), path_key(*project));
}

bool shell_protected_write(std::string_view tool, std::string_view command, const ShellProject& context) {
  const bool powershell = tool == "PowerShell";
  const std::string& folder = context.project_folder;
  const std::string project_key = path_key(folder);
  for (const auto& p : shell_written_paths(command, powershell, folder)) {
    if (protected_path_check(p, folder)) return true;
  }
  for (const auto& p : shell_deleted_paths(command, powershell, folder)) {
    if (protected_path_check(p, folder)) return true;
    const std::string key = path_key(p);
    if (!project_key.empty() && (key == project_key + "/.claude" || key == project_key + "/.claude/hooks")) return true;
  }

  const std::string normal = protected_normal_form(command);
  auto read_only_decides = [&] { return !shell_read_only_script(command, powershell); };
  if (normal.find(".mcp.json") != std::string::npos || normal.find(".git/worktrees") != std::string::npos) {
    if (read_only_decides()) return true;
    return shell_copy_into_protected(command, powershell, context);
  }
  bool word_seen = false;
  bool bare_folder = false;
  static constexpr std::string_view kWord = ".claude";
  for (size_t from = 0;;) {
    const size_t at = normal.find(kWord, from);
    if (at == std::string::npos) break;
    from = at + 1;
    const size_t end = at + kWord.size();
    bool counts = true;
    if (at > 0) {
      // The character before: step back to its first byte.
      size_t b = at - 1;
      while (b > 0 && (static_cast<unsigned char>(normal[b]) & 0xC0) == 0x80) --b;
      size_t i = b;
      if (protected_word_char(shell_utf8_next(normal, i))) counts = false;
    }
    if (counts && end < normal.size()) {
      size_t i = end;
      if (protected_word_char(shell_utf8_next(normal, i))) counts = false;
    }
    if (!counts) continue;
    word_seen = true;
    if (end >= normal.size() || normal[end] != '/') {
      bare_folder = true;
      continue;
    }
    size_t n = end + 1;
    while (n < normal.size() && protected_name_char(normal[n])) ++n;
    const std::string_view name = std::string_view(normal).substr(end + 1, n - end - 1);
    if (name.starts_with("settings") || name.starts_with("hooks") || name.find_first_of("[{*?") != std::string_view::npos) {
      if (read_only_decides()) return true;
      return shell_copy_into_protected(command, powershell, context);
    }
    if (name.empty()) bare_folder = true;
  }
  if (word_seen && (normal.find("settings.json") != std::string::npos ||
                    normal.find("settings.local.json") != std::string::npos || normal.find("hooks") != std::string::npos)) {
    if (read_only_decides()) return true;
  } else if (bare_folder && has_writer(command, powershell)) {
    return true;
  }
  return shell_copy_into_protected(command, powershell, context);
}

bool permit_request_protected_write(std::string_view tool, const Json& input, const ShellProject& context) {
  if (!input.is_object()) return false;
  if (tool == "Bash" || tool == "PowerShell") {
    return shell_protected_write(tool, json_text_member(input, "command").value_or(""), context);
  }
  if (tool == "Edit" || tool == "Write" || tool == "MultiEdit" || tool == "NotebookEdit") {
    std::optional<std::string> path;
    for (std::string_view key : {"file_path", "path", "notebook_path"}) {
      if ((path = json_text_member(input, key))) break;
    }
    if (!path) return false;
    auto absolute = shell_arg_to_path(*path, context.project_folder);
    return absolute && protected_path_check(*absolute, context.project_folder);
  }
  return false;
}

bool permit_path_inside(const ShellProject& context, bool outside_mark, const std::optional<std::string>& path,
                        bool reading) {
  if (!path) return !outside_mark;
  auto absolute = shell_arg_to_path(*path, context.project_folder);
  if (!absolute) return false;
  if (path_is_inside(path_key(*absolute), path_key(context.project_folder))) return !outside_mark;
  const bool inside = path_inside_project(context, *absolute);
  if (!reading || inside) return inside;
  return path_inside_allowed(context, *absolute);
}

}  // namespace tv
