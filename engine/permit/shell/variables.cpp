// Shell variables; see variables.h.
#include "engine/permit/shell/variables.h"

#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/path_values.h"
#include "engine/permit/shell/path_words.h"
#include "engine/permit/shell/unsure_words.h"

namespace tv {
namespace {

// The null-coalescing assignment; written with an escape so it is not read as a trigraph.
constexpr std::string_view kNullAssign = "?\?=";

bool is_scope_word(std::string_view s) {
  return s == "env" || s == "local" || s == "using" || s == "script" || s == "global" || s == "private" ||
         s == "variable";
}

// Values of the built-in variables, by key.
std::optional<std::string> built_in_value(const ShellCheck& check, const std::string& key) {
  if (key == "cd") return check.cmd_mode ? check.current_folder : std::nullopt;
  if (key == "pwd") return check.current_folder;
  if (key == "tmp" || key == "temp" || key == "tmpdir") {
    return check.project ? check.project->temp_folder : std::nullopt;
  }
  if (key == "homedrive" || key == "systemdrive") return "C:";
  if (key == "windir" || key == "systemroot") return "C:/Windows";
  if (key == "pshome") return "C:/Program Files/PowerShell/7";
  if (key == "comspec") return "C:/Windows/System32/cmd.exe";
  if (key == "programfiles") return "C:/Program Files";
  if (key == "programdata" || key == "allusersprofile") return "C:/ProgramData";
  if (key == "claude_project_dir") {
    return check.project ? std::optional<std::string>(check.project->project_folder) : std::nullopt;
  }
  const bool home_based = key == "home" || key == "userprofile" || key == "homepath" || key == "appdata" ||
                          key == "localappdata" || key == "profile";
  if (!home_based) return std::nullopt;
  std::optional<std::string> home = known_folder_path();
  if (!home) return std::nullopt;
  if (key == "home" || key == "userprofile") return home;
  if (key == "homepath") {
    // The home folder without its drive: C:/Users/ann gives /Users/ann.
    std::size_t i = 0;
    while (i < home->size() && ascii_letter((*home)[i])) ++i;
    while (i < home->size() && (*home)[i] == ':') ++i;
    return home->substr(i);
  }
  if (key == "appdata") return home_roaming_path(*home);
  if (key == "localappdata") return home_local_path(*home);
  return powershell_profile_path(*home);
}

// The value is a path that leads out of the project.
bool leaves_project(ShellCheck& check, const std::string& value) {
  return (shell_word_looks_like_path(value) || shell_word_looks_like_location(value)) &&
         !shell_path_stays_inside(check, value);
}

void make_unknown(ShellCheck& check, const std::string& key) {
  check.known_values.erase(key);
  check.unknown_names.insert(key);
}

}  // namespace

void shell_variable_assign_maybe(ShellCheck& check, std::string_view name, bool unknown, const AssignedValue& value) {
  if (unknown) return shell_variable_assign(check, name, AssignedValue{AssignedValue::Kind::unknown, {}});
  shell_variable_assign(check, name, value);
}

std::string shell_variable_key(std::string_view name) {
  std::string_view t = text_trim(name);
  while (t.starts_with('$')) t.remove_prefix(1);
  while (t.starts_with('{')) t.remove_prefix(1);
  while (t.ends_with('}')) t.remove_suffix(1);
  std::string lower = unicode_lower(t);
  std::size_t colon = lower.find(':');
  if (colon != std::string::npos && is_scope_word(std::string_view(lower).substr(0, colon))) {
    return lower.substr(colon + 1);
  }
  return lower;
}

std::optional<std::string> shell_variable_value(const ShellCheck& check, std::string_view name) {
  std::string key = shell_variable_key(name);
  if (auto it = check.known_values.find(key); it != check.known_values.end()) return it->second;
  if (check.unknown_names.contains(key)) return std::nullopt;
  return built_in_value(check, key);
}

void shell_variable_set(ShellCheck& check, std::string_view name, const std::optional<std::string>& value) {
  const std::string key = shell_variable_key(name);
  if (key.empty() || check.unknown_names.contains(key)) return;
  std::optional<std::string> settled;
  if (value) settled = shell_word_variables_blanked(check, text_trim(*value));

  auto old = check.known_values.find(key);
  if (old != check.known_values.end() && leaves_project(check, old->second)) {
    // A variable that named an outside place keeps naming one: it may only move to another
    // allowed outside place, else nothing more is known of it.
    if (settled && *settled == old->second) return;
    if (settled && shell_word_path_inside(check, old->second) &&
        (shell_word_looks_like_path(*settled) || shell_word_looks_like_location(*settled)) &&
        !shell_path_stays_inside(check, *settled) && shell_word_path_inside(check, *settled)) {
      old->second = *settled;
      return;
    }
    make_unknown(check, key);
    return;
  }
  if (settled) {
    check.known_values[key] = *settled;
  } else {
    make_unknown(check, key);
  }
}

void shell_variable_assign(ShellCheck& check, std::string_view name, const AssignedValue& value) {
  switch (value.kind) {
    case AssignedValue::Kind::known:
      shell_variable_set(check, name, value.text);
      return;
    case AssignedValue::Kind::unknown:
      shell_variable_set(check, name, std::nullopt);
      return;
    case AssignedValue::Kind::harmless:
      break;
  }
  const std::string key = shell_variable_key(name);
  if (key.empty() || check.unknown_names.contains(key)) return;
  auto old = check.known_values.find(key);
  if (old != check.known_values.end() && leaves_project(check, old->second)) {
    make_unknown(check, key);
    return;
  }
  check.known_values.erase(key);
  check.harmless_names.insert(key);
}

bool shell_variable_is_harmless(const ShellCheck& check, std::string_view name) {
  std::string key = shell_variable_key(name);
  if (key.empty()) return false;
  if (check.unknown_names.contains(key) || check.known_values.contains(key)) return false;
  if (check.harmless_names.contains(key)) return true;
  if (key.find_first_not_of("0123456789") == std::string::npos) return true;  // a positional parameter
  if (check.powershell) {
    for (std::string_view automatic : {"_", "args", "this", "null", "true", "false", "input", "psitem"}) {
      if (key == automatic) return true;
    }
  }
  return key.size() == 1 && std::string_view("!#$*?@").find(key[0]) != std::string_view::npos;
}

std::optional<std::string> shell_assignment_old_value(const std::optional<std::string>& old_value,
                                                      std::span<const ShellWord> words) {
  if (old_value && old_value->empty() && words.size() >= 2 && words[1].text == kNullAssign) return std::nullopt;
  return old_value;
}

bool shell_word_is_assignment(const ShellWord& word) {
  if (word.quoted) return false;
  static constexpr std::string_view kOperators[] = {"=", "+=", "-=", "*=", "/=", "%=", kNullAssign};
  for (std::string_view op : kOperators) {
    if (word.text == op) return true;
  }
  return false;
}

std::optional<std::string> shell_assignment_operator(std::string_view text) {
  if (text.size() >= 3 && text.starts_with(kNullAssign)) return std::string(kNullAssign);
  for (std::string_view op : {"+=", "-=", "*=", "/=", "%="}) {
    if (text.starts_with(op)) return std::string(op);
  }
  if (text.starts_with('=')) return "=";
  return std::nullopt;
}

}  // namespace tv
