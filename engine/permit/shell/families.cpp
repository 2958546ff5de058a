// The command families of the classifier; see families.h.
//
// These are cautious stand-ins: each family recognises its commands by name and a few
// plain forms and, where it cannot tell, answers as if the worst applied (a place it cannot
// read counts as outside). The full family checks replace them one by one; the frame in
// classify.cpp does not change when they do.
#include "engine/permit/shell/families.h"

#include <array>

#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/permit/shell/arg_words.h"
#include "engine/permit/shell/expand.h"
#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/path_words.h"
#include "engine/permit/shell/unsure_words.h"
#include "engine/permit/shell/variables.h"
#include "engine/permit/shell/words.h"

namespace tv {
namespace {

constexpr std::array<std::string_view, 19> kDiskCommands = {
    "fdisk",  "parted",        "diskpart",       "diskutil",         "format",     "mkfs",
    "wipefs", "sfdisk",        "bcdedit",        "clear-disk",       "initialize-disk", "format-volume",
    "remove-partition", "shutdown", "reboot", "halt", "poweroff", "stop-computer", "restart-computer"};

constexpr std::array<std::string_view, 8> kProcessStoppers = {"kill",      "pkill",   "killall",       "taskkill",
                                                              "tskill",    "spps",    "stop-process",  "xkill"};

constexpr std::array<std::string_view, 13> kDatabaseWords = {
    "drop table", "drop database", "drop schema", "truncate table", "flushall", "flushdb", "dropdatabase(",
    "db:drop",    "db drop",       "db:reset",    "db reset",       "migrate reset", "--force-reset"};

constexpr std::array<std::string_view, 4> kUploadAlways = {"-t", "--upload-file", "--post-file", "--body-file"};
constexpr std::array<std::string_view, 7> kUploadWithFile = {"-f",         "-d",           "--form",
                                                             "--data",     "--data-raw",   "--data-binary",
                                                             "--data-urlencode"};

constexpr std::array<std::string_view, 12> kSystemInstallers = {
    "apt", "apt-get", "brew", "winget", "choco", "scoop", "dnf", "yum", "pacman", "snap", "zypper", "port"};

bool any_text_holds(const ClassifiedCommand& c, std::string_view needle) {
  if (c.name.find(needle) != std::string::npos) return true;
  for (const std::string& a : c.lower_args) {
    if (a.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool any_arg_is(const ClassifiedCommand& c, std::string_view text) {
  for (const std::string& a : c.lower_args) {
    if (a == text) return true;
  }
  return false;
}

// Recursive option of a deletion: -r, -rf, -R, --recursive, -Recurse and its abbreviations,
// and /s of the cmd.exe commands.
bool recursive_deletion(const ClassifiedCommand& c) {
  for (std::size_t i = 1; i < c.words.size(); ++i) {
    const std::string& t = c.words[i].text;
    const std::string& lower = c.lower_args[i - 1];
    if (lower == "--recursive") return true;
    if (t.starts_with('-') && !t.starts_with("--") && lower.find('r') != std::string::npos) return true;
    if (c.slash_options && lower == "/s") return true;
  }
  return false;
}

// An operand of unknown value, or one that does not stay inside the project (noted).
bool operand_outside(ShellCheck& check, const ShellWord& word) {
  std::string text = word.text;
  while (text.ends_with(',')) text.pop_back();
  const std::string expanded = shell_word_expand(check, text);
  if (word.joined || expanded.find("$()") != std::string::npos ||
      shell_word_uses_unknown_variable(check, expanded)) {
    return true;
  }
  if (shell_path_stays_inside(check, expanded)) return false;
  shell_path_note_outside(check, expanded);
  return true;
}

bool is_operand(const ClassifiedCommand& c, const ShellWord& w) {
  return !w.redirect_target && (w.quoted || !shell_word_is_option(w.text, c.slash_options));
}

// A find that deletes what it finds.
bool find_deletes(const ClassifiedCommand& c) {
  if (c.name != "find") return false;
  if (any_arg_is(c, "-delete")) return true;
  for (std::size_t i = 0; i + 1 < c.lower_args.size(); ++i) {
    if ((c.lower_args[i] == "-exec" || c.lower_args[i] == "-execdir") &&
        one_of(deleting_commands, shell_command_name(c.lower_args[i + 1]))) {
      return true;
    }
  }
  return false;
}

}  // namespace

void shell_family_definitions(const ClassifiedCommand& c, ShellCheck& check) {
  // Function definitions are remembered so that their calls are known as such; assignments
  // are not followed yet, so every variable the script sets stays of unknown value.
  if (c.words.size() >= 2 && !c.words[0].quoted) {
    const std::string first = shell_ascii_lower(c.words[0].text);
    if (first == "function" || first == "filter") {
      std::string name = c.words[1].text;
      while (name.ends_with("()")) name.resize(name.size() - 2);
      const std::string key = shell_command_name(name);
      check.defined_functions.insert(key);
      check.pending_function = key;
    }
  }
  if (c.command->function_header && !c.words.empty()) {
    check.defined_functions.insert(shell_command_name(c.words[0].text));  // name() { … }
  }
}

void shell_family_variable_commands(const ClassifiedCommand&, ShellCheck&) {}

void shell_family_system(const ClassifiedCommand& c, ShellCheck& check) {
  if (one_of(kDiskCommands, c.name) || c.name.starts_with("mkfs.")) check.verdict_flags.destroys_disk = true;
  if (c.name == "dd") {
    for (const std::string& a : c.lower_args) {
      if (a.starts_with("of=/dev/") || a.starts_with("of=\\\\.\\")) check.verdict_flags.destroys_disk = true;
    }
  }
  if (c.name == "reg") {
    check.verdict_flags.works_outside = true;
    if (any_arg_is(c, "delete")) check.verdict_flags.destroys_disk = true;
  }
  bool system = false;
  for (std::string_view n : system_change_commands) system = system || n == c.name;
  if (system || one_of(kProcessStoppers, c.name)) check.verdict_flags.works_outside = true;
}

void shell_family_database(const ClassifiedCommand& c, ShellCheck& check) {
  bool wipes = c.name == "dropdb";
  for (std::string_view w : kDatabaseWords) wipes = wipes || any_text_holds(c, w);
  if (c.command->here_doc) {
    const std::string body = shell_lower(*c.command->here_doc);
    for (std::string_view w : kDatabaseWords) wipes = wipes || body.find(w) != std::string::npos;
  }
  if (c.name == "git" && any_arg_is(c, "push")) {
    for (const std::string& a : c.lower_args) wipes = wipes || a.starts_with("--force") || a == "-f";
  }
  if (wipes) check.verdict_flags.destroys_database = true;
}

void shell_family_uploads(const ClassifiedCommand& c, ShellCheck& check) {
  if (c.name == "scp" || c.name == "sftp" || c.name == "rsync" || c.name == "ftp") {
    for (const std::string& a : c.lower_args) {
      if (a.find('@') != std::string::npos || a.find("::") != std::string::npos) {
        check.verdict_flags.works_outside = true;
      }
    }
  }
  if (c.name != "curl" && c.name != "wget") return;
  for (std::size_t i = 0; i < c.lower_args.size(); ++i) {
    const std::string& a = c.lower_args[i];
    const bool next_sends_file = i + 1 < c.lower_args.size() && c.lower_args[i + 1].find('@') != std::string::npos;
    // -T and -F are told apart by case from -t and -f, which are no uploads.
    const std::string& written = c.words[i + 1].text;
    if ((one_of(kUploadAlways, a) && written != "-t") || (one_of(kUploadWithFile, a) && written != "-f" &&
                                                          next_sends_file)) {
      check.verdict_flags.works_outside = true;
    }
  }
}

void shell_family_read(const ClassifiedCommand& c, ShellCheck& check) {
  if (c.name != "read" && c.name != "mapfile" && c.name != "readarray") return;
  // What is read cannot be known.
  for (std::size_t i = 1; i < c.words.size(); ++i) {
    const ShellWord& w = c.words[i];
    if (!w.redirect_target && !shell_word_is_option(w.text, false)) shell_variable_set(check, w.text, std::nullopt);
  }
}

void shell_family_installs(const ClassifiedCommand& c, ShellCheck& check) {
  const bool install_word = any_arg_is(c, "install") || any_arg_is(c, "i") || any_arg_is(c, "add");
  const bool global = any_arg_is(c, "-g") || any_arg_is(c, "--global") || any_arg_is(c, "global");
  bool installs = false;
  if (c.name == "npm" || c.name == "pnpm" || c.name == "yarn" || c.name == "bun") installs = install_word && global;
  if (c.name == "pip" || c.name == "pip3" || c.name == "pipx" || c.name == "uv") {
    installs = any_arg_is(c, "install") && !check.local_environment;
  }
  if (one_of(kSystemInstallers, c.name) || c.name == "gem" || c.name == "cargo" || c.name == "go") {
    installs = any_arg_is(c, "install") || (c.name == "winget" && any_arg_is(c, "add"));
  }
  if (c.name == "install-module" || c.name == "install-package" || c.name == "msiexec") installs = true;
  if (installs) check.verdict_flags.installs = true;
}

bool shell_family_deletion_test(const ClassifiedCommand& c, ShellCheck& check) {
  const bool finds_to_delete = find_deletes(c);
  if (!one_of(deleting_commands, c.name) && !finds_to_delete) return false;
  check.verdict_flags.deletes = true;
  const bool folder_known_inside = check.current_folder && path_inside_project(*check.project, *check.current_folder);
  bool outside = !folder_known_inside;
  bool listed = false;
  check.strict_roots = true;
  for (std::size_t i = 1; i < c.words.size(); ++i) {
    const ShellWord& w = c.words[i];
    if (!is_operand(c, w)) continue;
    if (finds_to_delete && i > 1 && !w.quoted && w.text.starts_with('-')) continue;
    if (operand_outside(check, w)) outside = true;
    const std::string expanded = shell_word_expand(check, w.text);
    if (shell_path_is_listed_folder(check, expanded)) listed = true;
  }
  check.strict_roots = false;
  std::vector<ShellWord> operands;
  for (std::size_t i = 1; i < c.words.size(); ++i) {
    if (is_operand(c, c.words[i])) operands.push_back(c.words[i]);
  }
  const bool recursive = recursive_deletion(c) || finds_to_delete;
  if (shell_words_any_argument_variable(operands, check.argument_names)) {
    // A function that deletes its arguments: its calls are judged by what they pass.
    if (recursive || check.deletes_by_argument == DeletesByArgument::not_yet) {
      check.deletes_by_argument = recursive ? DeletesByArgument::recursive : DeletesByArgument::plain;
    }
    if (check.outside_script_ran) {
      check.verdict_flags.deletes_outside = true;
      if (recursive) check.verdict_flags.destroys_outside = true;
    }
  }
  if (outside) {
    check.verdict_flags.deletes_outside = true;
    if (recursive) check.verdict_flags.destroys_outside = true;
  }
  if (listed) check.verdict_flags.destroys_outside = true;
  return outside;
}

bool shell_family_argument_walk(const ClassifiedCommand& c, ShellCheck& check) {
  bool outside = !check.current_folder || !path_inside_project(*check.project, *check.current_folder);
  // The operands of a deletion were judged by the deletion test.
  const bool deletion = one_of(deleting_commands, c.name) || find_deletes(c);
  for (std::size_t i = 1; i < c.words.size(); ++i) {
    const ShellWord& w = c.words[i];
    if (deletion && !w.redirect_target) continue;
    if (w.redirect_target) {
      const std::string expanded = shell_word_expand(check, w.text);
      check.strict_roots = true;
      if (shell_word_uses_unknown_variable(check, expanded) || !shell_path_stays_inside(check, expanded)) {
        shell_path_note_outside(check, expanded);
        outside = true;
      }
      check.strict_roots = false;
      continue;
    }
    std::string text = w.text;
    // The value of an option such as --output=/etc/x is judged like an operand.
    if (!w.quoted && text.starts_with('-')) {
      const std::size_t eq = text.find('=');
      if (eq == std::string::npos) continue;
      text = text.substr(eq + 1);
    }
    while (text.ends_with(',')) text.pop_back();
    const std::string expanded = shell_word_expand(check, text);
    if (w.joined || expanded.find("$()") != std::string::npos || shell_word_uses_unknown_variable(check, expanded)) {
      outside = true;
      continue;
    }
    if ((shell_word_looks_like_path(expanded) || shell_word_looks_like_location(expanded)) &&
        !shell_path_word_inside(check, expanded)) {
      outside = true;
    }
  }
  return outside;
}

void shell_family_deletion_verdicts(const ClassifiedCommand&, ShellCheck&, bool) {
  // The deletion test above sets the deletion flags itself.
}

}  // namespace tv
