// Read-only command recognition.
#include "engine/permit/shell/read_only.h"

#include <algorithm>
#include <array>

#include "engine/base/unicode.h"
#include "engine/permit/shell/words.h"

namespace tv {

namespace {

constexpr std::array<std::string_view, 13> kKeywordsPassed = {
    "!", "do", "if", "then", "else", "elif", "while", "until", "set", "local", "export", "declare", "readonly"};
constexpr std::array<std::string_view, 17> kWrappers = {
    "env",   "wsl",   "npx",   "sudo",   "time",    "exec",    "nice",    "pnpx",         "bunx",
    "xargs", "nohup", "start", "winpty", "command", "builtin", "timeout", "start-process"};

constexpr std::string_view kReadOnlyNames[] = {
    // looking at files
    "cat", "ls", "dir", "ll", "type", "more", "less", "head", "tail", "tree", "du", "stat", "file", "wc", "bat",
    "xxd", "od", "hexdump", "strings", "tac", "nl", "cmp", "comm", "zcat", "diff",
    // checksums
    "md5sum", "sha1sum", "sha256sum", "sha512sum", "cksum",
    // searching and filtering
    "grep", "egrep", "fgrep", "rg", "ag", "findstr", "tr", "jq", "seq", "sls",
    // finding programs
    "where", "which",
    // shell words
    "[", "[[", "test", "echo", "printf", "expr", "true", "false", "exit", "wait", "read", "kill", "sleep", "break",
    "continue", "shift", "return", "select", "throw", "pwd", "cd", "pushd", "popd", "chdir", "dirname", "basename",
    // PowerShell cmdlets and aliases
    "test-path", "get-item", "gi", "get-childitem", "gci", "get-content", "gc", "get-command", "gcm",
    "get-filehash", "resolve-path", "get-itemproperty", "join-path", "split-path", "convert-path", "out-host",
    "write-host", "out-string", "start-sleep", "write-error", "write-warning", "write-output", "sort-object",
    "format-list", "format-table", "set-location", "get-location", "where-object", "group-object",
    "select-object", "select-string", "measure-object", "convertto-json", "convertfrom-json",
};

constexpr std::array<std::string_view, 24> kGitReadOnly = {
    "log",    "add",      "tag",      "diff",     "show",     "push",      "grep",     "blame",
    "fetch",  "status",   "commit",   "reflog",   "branch",   "remote",    "ls-tree",  "ls-files",
    "describe", "shortlog", "cat-file", "rev-list", "rev-parse", "merge-base", "whatchanged", "check-ignore"};

bool read_only_assignment(std::string_view text) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  std::string_view name = text.substr(0, eq);
  for (size_t i = 0; i < name.size();) {
    char32_t c = utf8_step(name, i);
    if (c != U'_' && !is_alphanumeric(c)) return false;
  }
  return true;
}

bool read_only_name(std::string_view name) {
  return std::find(std::begin(kReadOnlyNames), std::end(kReadOnlyNames), name) != std::end(kReadOnlyNames);
}

// The arguments (program words after the program word, less redirection operands).
std::vector<ShellWord> read_only_arguments(std::span<const ShellWord> program_words) {
  std::vector<ShellWord> out;
  for (size_t i = 1; i < program_words.size(); ++i) {
    if (!program_words[i].redirect_target) out.push_back(program_words[i]);
  }
  return out;
}

bool read_only_operand(const ShellWord& w) { return w.quoted || w.text.empty() || w.text[0] != '-'; }

bool read_only_unquoted_starts(const ShellWord& w, std::string_view prefix) { return !w.quoted && w.text.starts_with(prefix); }

// Options that make a program of the read-only table write files or run programs.
bool read_only_program_writes(std::string_view name, const std::vector<ShellWord>& args) {
  auto any = [&](auto pred) { return std::any_of(args.begin(), args.end(), pred); };
  if (name == "rg") {
    return any([](const ShellWord& w) { return w.text == "--pre" || w.text.starts_with("--pre="); });
  }
  if (name == "xxd") {
    // xxd -r writes binary back; a second operand is the output file.
    if (any([](const ShellWord& w) { return read_only_unquoted_starts(w, "-r"); })) return true;
    return std::count_if(args.begin(), args.end(), read_only_operand) >= 2;
  }
  if (name == "tree") {
    return any([](const ShellWord& w) { return read_only_unquoted_starts(w, "-o") || w.text.starts_with("--output"); });
  }
  if (name == "less") {
    return any([](const ShellWord& w) {
      return read_only_unquoted_starts(w, "-o") || read_only_unquoted_starts(w, "-O") || w.text.starts_with("--log-file") ||
             w.text.starts_with("--LOG-FILE");
    });
  }
  if (name == "bat") {
    return any([](const ShellWord& w) { return w.text == "--pager" || w.text.starts_with("--pager="); });
  }
  return false;
}

bool sed_may_write(const std::vector<ShellWord>& args) {
  std::vector<std::string> scripts;
  for (size_t i = 0; i < args.size(); ++i) {
    const ShellWord& w = args[i];
    if (!w.quoted && w.text.size() >= 2 &&
        (w.text.starts_with("-i") || w.text.starts_with("--in-place") || w.text.starts_with("--file"))) {
      return true;
    }
    if (!w.quoted && w.text == "-f") return true;
    if ((w.text == "-e" || w.text == "--expression") && i + 1 < args.size()) scripts.push_back(args[i + 1].text);
  }
  if (scripts.empty()) {
    for (const auto& w : args) {
      if (read_only_operand(w)) {
        scripts.push_back(w.text);
        break;
      }
    }
  }
  return std::any_of(scripts.begin(), scripts.end(), [](const std::string& s) { return !sed_script_read_only(s); });
}

bool command_may_write(const ShellCommand& command) {
  for (const ShellWord& w : command.words) {
    if (w.redirect_output && w.text.find_first_of("$`%*?") != std::string::npos) return true;
  }
  const std::vector<ShellWord> program = shell_program_words(command.words);
  if (program.empty()) return false;
  const std::string name = shell_command_name(program[0].text);
  const std::vector<ShellWord> args = read_only_arguments(program);
  if (name == "sed") return sed_may_write(args);
  if (name == "awk" || name == "gawk") {
    for (const auto& w : args) {
      if (!w.quoted && w.text.size() >= 2 && w.text.starts_with("-f")) return true;
    }
    auto first = std::find_if(args.begin(), args.end(), read_only_operand);
    return first == args.end() || !awk_program_read_only(first->text);
  }
  if (name == "git") return !git_args_read_only(command.words.size(), program);
  if (name == "find") {
    static constexpr std::array<std::string_view, 9> kActions = {"-exec",  "-execdir", "-ok",      "-okdir",  "-delete",
                                                                 "-fls",   "-fprint",  "-fprint0", "-fprintf"};
    return std::any_of(args.begin(), args.end(), [](const ShellWord& w) {
      return std::find(kActions.begin(), kActions.end(), w.text) != kActions.end();
    });
  }
  if (read_only_name(name)) return read_only_program_writes(name, args);
  return true;
}

}  // namespace

std::vector<ShellWord> shell_program_words(std::span<const ShellWord> words) {
  bool wrapper = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const ShellWord& w = words[i];
    const std::string name = shell_command_name(w.text);
    if (std::find(kKeywordsPassed.begin(), kKeywordsPassed.end(), name) != kKeywordsPassed.end()) {
      wrapper = false;
      continue;
    }
    if (std::find(kWrappers.begin(), kWrappers.end(), name) != kWrappers.end()) {
      wrapper = true;
      continue;
    }
    if (read_only_assignment(w.text)) continue;
    if (wrapper && !w.text.empty()) {
      if (w.text[0] == '-') continue;
      if (std::all_of(w.text.begin(), w.text.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    }
    return std::vector<ShellWord>(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  }
  return {};
}

std::optional<std::string> git_subcommand(std::span<const ShellWord> words) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& t = words[i].text;
    if (t.empty()) return std::string();
    if (t[0] != '-') return ascii_lower(t);
    if (t == "--work-tree" || t == "--namespace" || t == "--git-dir" || t == "-C" || t == "-c") ++i;
  }
  return std::nullopt;
}

bool git_args_read_only(size_t total, std::span<const ShellWord> program_words) {
  if (program_words.size() < total || program_words.empty()) return false;
  std::span<const ShellWord> a = program_words.subspan(1);
  for (const ShellWord& w : a) {
    if (w.text.empty() || w.text[0] != '-') break;
    if (w.text == "-c" || w.text == "-p" || w.text == "--paginate" || w.text.starts_with("--config-env") ||
        w.text.starts_with("--exec-path")) {
      return false;
    }
  }
  for (const ShellWord& w : a) {
    const std::string lower = ascii_lower(w.text);
    if (w.text.starts_with("-O") || lower == "--ext-diff" || lower.starts_with("--output") ||
        lower.starts_with("--textconv") || lower.starts_with("--open-files-in-pager")) {
      return false;
    }
  }
  auto sub = git_subcommand(a);
  if (!sub || std::find(kGitReadOnly.begin(), kGitReadOnly.end(), *sub) == kGitReadOnly.end()) return false;
  // Options that make fetch and push run a program of the caller's choosing.
  for (const ShellWord& w : a) {
    const std::string lower = ascii_lower(w.text);
    if (*sub == "fetch" && lower.starts_with("--upload-pack")) return false;
    if (*sub == "push" && (lower.starts_with("--receive-pack") || lower.starts_with("--exec"))) return false;
  }
  return true;
}

bool sed_script_read_only(std::string_view script) {
  size_t i = 0;
  auto skip_blank = [&] {
    while (i < script.size() && (script[i] == ' ' || script[i] == '\t' || script[i] == ';' || script[i] == '\n')) ++i;
  };
  while (true) {
    skip_blank();
    if (i >= script.size()) return true;
    // The address: line numbers, $, /regex/ (or \cREGEXc), commas, steps and !.
    while (i < script.size()) {
      char c = script[i];
      if ((c >= '0' && c <= '9') || c == '$' || c == ',' || c == '~' || c == '!' || c == ' ' || c == '+') {
        ++i;
      } else if (c == '/' || c == '\\') {
        char d = c == '\\' && i + 1 < script.size() ? script[++i] : '/';
        ++i;
        while (i < script.size() && script[i] != d) i += script[i] == '\\' ? 2 : 1;
        ++i;
        while (i < script.size() && (script[i] == 'I' || script[i] == 'M')) ++i;
      } else {
        break;
      }
    }
    if (i >= script.size()) return true;
    const char cmd = script[i++];
    if (cmd == 'w' || cmd == 'W' || cmd == 'e') return false;
    if (cmd == 's' || cmd == 'y') {
      if (i >= script.size()) return true;
      const char d = script[i++];
      for (int part = 0; part < 2 && i < script.size(); ++part) {
        while (i < script.size() && script[i] != d) i += script[i] == '\\' ? 2 : 1;
        ++i;
      }
      if (cmd == 's') {
        while (i < script.size() && script[i] != ';' && script[i] != '\n' && script[i] != '}') {
          if (script[i] == 'w' || script[i] == 'e') return false;
          ++i;
        }
      }
      continue;
    }
    if (cmd == 'a' || cmd == 'i' || cmd == 'c' || cmd == 'r' || cmd == 'R' || cmd == 'b' || cmd == 't' ||
        cmd == 'T' || cmd == ':') {
      // The rest of the line is the command's text, label or file to read.
      while (i < script.size() && script[i] != '\n') ++i;
    }
  }
}

bool awk_program_read_only(std::string_view program) {
  if (program.find("system") != std::string_view::npos || program.find("getline") != std::string_view::npos) {
    return false;
  }
  return program.find_first_of("|>") == std::string_view::npos;
}

bool shell_read_only_script(std::string_view text, bool powershell) {
  const auto commands = shell_script_commands(text, powershell ? ShellDialect::powershell : ShellDialect::bash);
  return std::none_of(commands.begin(), commands.end(), command_may_write);
}

}  // namespace tv
