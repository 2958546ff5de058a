// Protected agent files.
#include "engine/permit/shell/protected.h"

#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <span>
#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/base/path_text.h"
#include "engine/base/text.h"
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

// Within a repository's git folder: its configuration (which can name programs that git
// runs: filters, hooks paths, fsmonitor, pagers), its hooks and its attributes file (which
// puts filters and diff drivers on files).
bool git_control_rest(std::string_view rest) {
  if (rest == "config" || rest == "config.worktree" || rest == "info/attributes") return true;
  return rest.size() > 6 && rest.starts_with("hooks/");
}

// The rest of the key after the project key and "/" is one of the protected names.
bool protected_by_keys(const std::string& key, const std::string& project_key) {
  if (project_key.empty() || !key.starts_with(project_key + "/")) return false;
  const std::string_view rest = std::string_view(key).substr(project_key.size() + 1);
  if (rest == ".mcp.json" || rest == ".claude/settings.json" || rest == ".claude/settings.local.json") return true;
  if (rest.size() >= 14 && rest.starts_with(".claude/hooks/")) return true;
  if (rest.starts_with(".git/") && git_control_rest(rest.substr(5))) return true;
  return rest.size() >= 15 && rest.starts_with(".git/worktrees/");
}

// The git folders of a project that is a linked worktree: its own folder in the main
// repository's .git/worktrees and the main repository's .git. None for a plain repository
// (its .git is a folder the keys above cover) or where .git cannot be read.
std::vector<std::string> worktree_git_folders(std::string_view project_folder) {
  std::vector<std::string> out;
  const std::string dot_git = std::string(project_folder) + "/.git";
  std::error_code ec;
  if (!fs::is_regular_file(dot_git, ec)) return out;
  std::ifstream in(dot_git);
  std::string line;
  if (!std::getline(in, line) || !line.starts_with("gitdir:")) return out;
  std::string gitdir(text_trim(std::string_view(line).substr(7)));
  if (gitdir.empty()) return out;
  if (!gitdir.starts_with('/')) gitdir = std::string(project_folder) + "/" + gitdir;
  out.push_back(gitdir);
  std::string common = gitdir + "/../..";
  std::ifstream common_in(gitdir + "/commondir");
  if (std::string rel; std::getline(common_in, rel) && !text_trim(rel).empty()) {
    rel = std::string(text_trim(rel));
    common = rel.starts_with('/') ? rel : gitdir + "/" + rel;
  }
  out.push_back(common);
  return out;
}

bool git_control_by_keys(const std::string& key, const std::vector<std::string>& git_folders) {
  for (const std::string& folder : git_folders) {
    const std::string folder_key = path_key(folder);
    if (!folder_key.empty() && key.starts_with(folder_key + "/") &&
        git_control_rest(std::string_view(key).substr(folder_key.size() + 1)))
      return true;
  }
  return false;
}

// A path in the engine's data folder, outside the attachments it hands to runs.
bool data_by_keys(const std::string& key, const std::string& data_key) {
  if (data_key.empty() || !(key == data_key || key.starts_with(data_key + "/"))) return false;
  return !(key.starts_with(data_key + "/attachments/") || key == data_key + "/attachments");
}

std::optional<std::string> protected_canonical_of(std::string_view path) {
  std::error_code ec;
  fs::path real = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return std::nullopt;
  return real.string();
}

bool protected_word_char(char32_t c) {
  return is_alphanumeric(c) || c == U'-' || c == U'.' || c == U'_';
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
  std::string t = unicode_lower(command);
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

constexpr int kMostNesting = 8;

// Every simple command of the script and of the scripts nested in it (command
// substitutions, `bash -c` texts), up to a depth.
void commands_walk(std::string_view text, bool powershell, int depth, const std::function<void(const ShellCommand&)>& f) {
  for (const ShellCommand& c : shell_script_commands(text, powershell ? ShellDialect::powershell : ShellDialect::bash)) {
    f(c);
    if (depth >= kMostNesting) continue;
    for (const std::string& nested : c.nested_texts) commands_walk(nested, powershell, depth + 1, f);
    // The script a shell is given with -c (or eval's words) is a command too.
    const std::vector<ShellWord> program = shell_program_words(c.words);
    if (program.empty()) continue;
    const std::string name = shell_command_name(program[0].text);
    if (name == "eval") {
      std::string script;
      for (size_t i = 1; i < program.size(); ++i) script += (i > 1 ? " " : "") + program[i].text;
      commands_walk(script, powershell, depth + 1, f);
      continue;
    }
    if (name != "bash" && name != "sh" && name != "dash" && name != "zsh" && name != "ksh") continue;
    for (size_t i = 1; i + 1 < program.size(); ++i) {
      const std::string& t = program[i].text;
      if (t.size() >= 2 && t[0] == '-' && t[1] != '-' && t.find('c') != std::string::npos) {
        commands_walk(program[i + 1].text, false, depth + 1, f);
        break;
      }
    }
  }
}

// git config that changes the repository's configuration: a value set, added, replaced or
// removed, a section renamed or removed, the file opened in an editor. Reading forms
// (one name alone, --get*, --list) change nothing; --global and --system change files
// outside the project, which the outside checks judge; -f names another file, which may be
// the repository's own, so it counts as writing.
bool git_config_writes(const std::vector<ShellWord>& program) {
  std::span<const ShellWord> after(program.begin() + 1, program.end());
  size_t at = 0;
  for (; at < after.size(); ++at) {
    const std::string& t = after[at].text;
    if (t.empty() || t[0] != '-') break;
    if (t == "--work-tree" || t == "--namespace" || t == "--git-dir" || t == "-C" || t == "-c") ++at;
  }
  if (at >= after.size() || ascii_lower(after[at].text) != "config") return false;
  size_t operands = 0;
  bool reading = false;
  bool elsewhere = false;
  bool first = true;
  for (size_t i = at + 1; i < after.size(); ++i) {
    const ShellWord& w = after[i];
    if (w.redirect_target) continue;
    const std::string t = ascii_lower(w.text);
    if (first && !w.quoted && (t == "set" || t == "unset" || t == "rename-section" || t == "remove-section" ||
                               t == "edit"))
      return true;
    if (first && !w.quoted && (t == "get" || t == "list")) return false;
    first = false;
    if (!w.quoted && t.starts_with("-")) {
      if (t == "--global" || t == "--system") elsewhere = true;
      if (t == "-f" || t.starts_with("--file") || t == "--blob" || t.starts_with("--blob=")) return true;
      if (t == "-e" || t == "--edit" || t.starts_with("--add") || t.starts_with("--unset") ||
          t.starts_with("--replace-all") || t.starts_with("--rename-section") || t.starts_with("--remove-section"))
        return !elsewhere;
      if (t.starts_with("--get") || t == "-l" || t == "--list" || t == "--show-origin" || t == "--show-scope" ||
          t == "--name-only")
        reading = true;
      continue;
    }
    ++operands;
  }
  return !elsewhere && !reading && operands >= 2;
}

bool shell_git_config_writes(std::string_view command, bool powershell) {
  bool writes = false;
  commands_walk(command, powershell, 0, [&](const ShellCommand& c) {
    const std::vector<ShellWord> program = shell_program_words(c.words);
    if (!program.empty() && shell_command_name(program[0].text) == "git" && git_config_writes(program)) writes = true;
  });
  return writes;
}

// A word as a path: a leading ~, $HOME or ${HOME} stands for the home folder.
std::optional<std::string> word_home_path(std::string_view word, std::string_view folder) {
  std::string text(word);
  if (auto eq = text.find('='); text.starts_with("-") && eq != std::string::npos) text = text.substr(eq + 1);
  for (std::string_view home_form : {"${HOME}", "$HOME", "~"}) {
    if (!text.starts_with(home_form)) continue;
    const std::string_view rest = std::string_view(text).substr(home_form.size());
    if (!rest.empty() && rest.front() != '/') break;
    auto home = known_folder_path();
    if (!home) return std::nullopt;
    text = *home + std::string(rest);
    break;
  }
  return shell_arg_to_path(text, folder);
}

std::string data_text_form(std::string_view text) {
  std::string t = unicode_lower(text);
  for (char& c : t) {
    if (c == '\\') c = '/';
    if (c == '\'' || c == '"' || c == '`') c = ' ';
  }
  return replace_all_repeated(replace_all_repeated(std::move(t), "//", "/"), "/./", "/");
}

// Whether the text names the data folder: written out (from / or from the home folder),
// or a word that reaches into it, or a word that reaches a folder holding it in a command
// that names one of its files.
bool shell_names_data(std::string_view command, bool powershell, const ShellProject& context) {
  const std::string& data = *context.data_folder;
  const std::string normal = data_text_form(command);
  std::vector<std::string> forms = {data_text_form(data)};
  if (auto home = known_folder_path(); home && data.starts_with(*home + "/")) {
    const std::string rest = data.substr(home->size());
    for (std::string_view h : {"~", "$home", "${home}"}) forms.push_back(std::string(h) + data_text_form(rest));
  }
  for (const std::string& f : forms) {
    if (normal.find(f) != std::string::npos) return true;
  }
  const std::string data_key = path_key(data);
  const std::string data_name = data_text_form(fs::path(data).filename().string());
  bool named_file = false;
  for (std::string_view n : {"engine.json", "tollivane.db", "vault.bin", "vault.key", "vault.lock"}) {
    named_file = named_file || normal.find(n) != std::string::npos;
  }
  named_file = named_file || (!data_name.empty() && normal.find(data_name) != std::string::npos);
  bool hit = false;
  commands_walk(command, powershell, 0, [&](const ShellCommand& c) {
    for (const ShellWord& w : c.words) {
      if (hit) return;
      auto path = word_home_path(w.text, context.project_folder);
      if (!path) continue;
      if (data_path_check(*path, context.data_folder)) hit = true;
      // A folder that holds the data folder, in a command that names what lies in it.
      const std::string key = path_key(*path);
      if (named_file && (key.empty() || data_key.starts_with(key + "/"))) hit = true;
    }
  });
  return hit;
}

}  // namespace

bool permit_request_data_use(std::string_view tool, const Json& input, const ShellProject& context) {
  if (!context.data_folder || context.data_folder->empty() || !input.is_object()) return false;
  if (tool == "Bash" || tool == "PowerShell") {
    return shell_names_data(json_text_member(input, "command").value_or(""), tool == "PowerShell", context);
  }
  const std::string data_key = path_key(*context.data_folder);
  // Every path the input names, whichever key the tool reads it from.
  for (std::string_view key : {"file_path", "path", "notebook_path"}) {
    auto written = json_text_member(input, key);
    if (!written) continue;
    auto path = word_home_path(*written, context.project_folder);
    if (!path) continue;
    if (data_path_check(*path, context.data_folder)) return true;
    // A search from a folder that holds the data folder reads its files too.
    const std::string k = path_key(*path);
    if (tool == "Grep" && (k.empty() || data_key.starts_with(k + "/"))) return true;
  }
  if (tool == "Glob" || tool == "Grep") {
    const std::optional<std::string> base = json_text_member(input, "path");
    for (std::string_view key : {"pattern", "glob"}) {
      if (tool == "Grep" && key == "pattern") continue;
      auto pattern = json_text_member(input, key);
      if (!pattern) continue;
      auto path = word_home_path(*pattern, base.value_or(context.project_folder));
      if (path && data_path_check(*path, context.data_folder)) return true;
    }
  }
  return false;
}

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
  const std::vector<std::string> git_folders = worktree_git_folders(project_folder);
  if (git_control_by_keys(path_key(path), git_folders)) return true;
  if (!real) return false;
  std::vector<std::string> real_git;
  for (const std::string& g : git_folders) {
    if (auto r = path_real_resolve(g)) real_git.push_back(*r);
  }
  if (git_control_by_keys(path_key(*real), real_git)) return true;
  auto project = protected_canonical_of(project_folder);
  if (!project) return false;
  return protected_by_keys(path_key(*real), path_key(*project));
}

bool data_path_check(std::string_view path, const std::optional<std::string>& data_folder) {
  if (!data_folder || data_folder->empty()) return false;
  if (data_by_keys(path_key(path), path_key(*data_folder))) return true;
  auto real = path_real_resolve(path);
  auto data = path_real_resolve(*data_folder);
  return real && data && data_by_keys(path_key(*real), path_key(*data));
}

bool shell_protected_write(std::string_view tool, std::string_view command, const ShellProject& context) {
  const bool powershell = tool == "PowerShell";
  const std::string& folder = context.project_folder;
  if (shell_git_config_writes(command, powershell)) return true;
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
      if (protected_word_char(utf8_step(normal, i))) counts = false;
    }
    if (counts && end < normal.size()) {
      size_t i = end;
      if (protected_word_char(utf8_step(normal, i))) counts = false;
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
    // Every path the input names: a tool may read its target from any of these keys.
    for (std::string_view key : {"file_path", "path", "notebook_path"}) {
      const std::optional<std::string> path = json_text_member(input, key);
      if (!path) continue;
      auto absolute = shell_arg_to_path(*path, context.project_folder);
      if (absolute && (protected_path_check(*absolute, context.project_folder) ||
                       data_path_check(*absolute, context.data_folder)))
        return true;
    }
    return false;
  }
  return false;
}

bool permit_path_inside(const ShellProject& context, bool outside_mark, const std::optional<std::string>& path,
                        bool reading) {
  if (!path) return !outside_mark;
  auto absolute = shell_arg_to_path(*path, context.project_folder);
  if (!absolute) return false;
  const bool inside = path_inside_project(context, *absolute);
  if (inside && path_is_inside(path_key(*absolute), path_key(context.project_folder))) return !outside_mark;
  if (!reading || inside) return inside;
  return path_inside_allowed(context, *absolute);
}

}  // namespace tv
