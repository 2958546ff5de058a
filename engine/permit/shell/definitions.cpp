// Definitions, assignments and variable commands; see definitions.h.
#include "engine/permit/shell/definitions.h"

#include <array>

#include "engine/base/unicode.h"
#include "engine/permit/shell/arg_words.h"
#include "engine/permit/shell/classify.h"
#include "engine/permit/shell/command_values.h"
#include "engine/permit/shell/expand.h"
#include "engine/permit/shell/path_values.h"
#include "engine/permit/shell/path_words.h"
#include "engine/permit/shell/process_forms.h"
#include "engine/permit/shell/unsure_words.h"
#include "engine/permit/shell/variables.h"
#include "engine/permit/shell/words.h"

namespace tv {
namespace definition_rules {

constexpr std::array<std::string_view, 8> kKeywords = {"!", "do", "if", "then", "else", "elif", "while", "until"};
constexpr std::array<std::string_view, 5> kDeclaring = {"local", "export", "declare", "readonly", "typeset"};
constexpr std::array<std::string_view, 11> kVariableParameters = {
    "-variable", "-outvariable", "-errorvariable", "-warningvariable", "-informationvariable", "-pipelinevariable",
    "-ov", "-ev", "-wv", "-iv", "-pv"};
constexpr std::array<std::string_view, 6> kVariableCmdlets = {"set-variable", "new-variable", "sv", "nv", "si",
                                                              "set-item"};
constexpr std::array<std::string_view, 3> kStartsProcess = {"start-process", "start-job", "process]::start"};

bool name_start(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_'; }
bool name_char(char ch) { return name_start(ch) || (ch >= '0' && ch <= '9'); }

void erase_front(std::vector<ShellWord>& words, std::size_t n) {
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(std::min(n, words.size())));
}

// 1. Keywords in front of the command that runs; the options of a declaring word go with it.
void drop_keywords(std::vector<ShellWord>& words, const ShellCheck& check) {
  // No keyword is longer than eight characters; most command words are not read further.
  while (!words.empty() && !words.front().quoted && words.front().text.size() <= 8) {
    const std::string first = ascii_lower(words.front().text);
    if (check.cmd_mode && first == "if") {
      erase_front(words, 1);
      if (!words.empty() && ascii_lower(words.front().text) == "not") erase_front(words, 1);
      if (!words.empty()) {
        const std::string test = ascii_lower(words.front().text);
        if (test == "errorlevel" || test == "defined" || test == "exist") erase_front(words, 2);
      }
      continue;
    }
    if (shell_name_in(kKeywords, first)) {
      erase_front(words, 1);
      continue;
    }
    if (!check.powershell && shell_name_in(kDeclaring, first)) {
      erase_front(words, 1);
      while (!words.empty() && !words.front().quoted && words.front().text.starts_with('-')) erase_front(words, 1);
      continue;
    }
    return;
  }
}

// The name of a Bash assignment word NAME=, NAME+= or NAME[index]=, with the operator's end.
struct BashAssignment {
  std::string name;
  bool append = false;
  std::size_t value_start = 0;
};
std::optional<BashAssignment> bash_assignment(std::string_view text) {
  if (text.empty() || !name_start(text.front())) return std::nullopt;
  std::size_t i = 1;
  while (i < text.size() && name_char(text[i])) ++i;
  BashAssignment a;
  a.name = std::string(text.substr(0, i));
  if (i < text.size() && text[i] == '[') {
    const std::size_t close = text.find(']', i);
    if (close == std::string_view::npos) return std::nullopt;
    i = close + 1;
  }
  if (i < text.size() && text[i] == '+') {
    a.append = true;
    ++i;
  }
  if (i >= text.size() || text[i] != '=') return std::nullopt;
  a.value_start = i + 1;
  return a;
}

void note_started_or_listing(ShellCheck& check, std::string_view name, std::string_view value_text,
                             std::span<const std::string> nested_texts) {
  const std::string key = shell_variable_key(name);
  if (text_contains_any(kStartsProcess, value_text)) check.started_process_names.insert(key);
  if (value_text.find("$()") != std::string_view::npos) {
    for (const std::string& t : nested_texts) {
      if (shell_text_lists_processes(t)) check.process_list_names.insert(key);
    }
  }
}

// 3. Bash: the leading NAME=VALUE words; the rest is the command that runs with them.
void bash_assignments(ClassifiedCommand& c, ShellCheck& check) {
  std::size_t counter = 0;
  std::size_t taken = 0;
  for (; taken < c.words.size(); ++taken) {
    const ShellWord& w = c.words[taken];
    const std::optional<BashAssignment> a = bash_assignment(w.text);
    if (!a) break;
    ShellWord value_word = w;
    value_word.text = w.text.substr(a->value_start);
    const ShellWord substituted = shell_word_expand_substitutions(check, value_word, c.command->nested_texts, counter);
    std::string value = shell_word_expand(check, substituted.text);
    note_started_or_listing(check, a->name, unicode_lower(w.text), c.command->nested_texts);
    if (a->append) {
      const std::optional<std::string> old = shell_variable_value(check, a->name);
      if (!old && (check.unknown_names.contains(shell_variable_key(a->name)))) continue;
      value = old.value_or("") + value;
    }
    if (value.find("$()") != std::string::npos) {
      shell_variable_set(check, a->name, std::nullopt);
    } else {
      shell_variable_assign(check, a->name, AssignedValue{AssignedValue::Kind::known, value});
    }
  }
  erase_front(c.words, taken);
}

// An array or a value in parentheses assigned to NAME (NAME=( … )): unknown when a word may
// name an outside place or uses an unknown variable, harmless otherwise.
void labelled_assignment(const ClassifiedCommand& c, ShellCheck& check, std::string_view label) {
  std::string name(label.substr(0, label.size() - 1));
  if (name.ends_with('+')) name.pop_back();
  if (name.empty()) return;
  bool unknown = false;
  for (const ShellWord& w : c.words) {
    const std::string expanded = shell_word_expand(check, w.text);
    if (shell_word_uses_unknown_variable(check, expanded)) {
      unknown = true;
    } else if ((shell_word_looks_like_path(expanded) || shell_word_looks_like_location(expanded)) &&
               !shell_path_stays_inside(check, expanded)) {
      shell_path_note_outside(check, expanded);
      unknown = true;
    }
  }
  shell_variable_assign(check, name, AssignedValue{unknown ? AssignedValue::Kind::unknown : AssignedValue::Kind::harmless, {}});
}

AssignedValue assigned_from(const PathValue& v) {
  switch (v.kind) {
    case PathValue::Kind::path:
      return AssignedValue{AssignedValue::Kind::known, v.text};
    case PathValue::Kind::harmless:
      return AssignedValue{AssignedValue::Kind::harmless, {}};
    case PathValue::Kind::unknown:
      break;
  }
  return AssignedValue{AssignedValue::Kind::unknown, {}};
}

// 3. PowerShell: $name OP value…; the value words are the command that goes on.
void powershell_assignment(ClassifiedCommand& c, ShellCheck& check) {
  if (c.words.size() < 2 || !shell_word_is_assignment(c.words[1])) return;
  const std::optional<std::string> key = shell_word_variable_key(c.words[0]);
  if (!key) return;
  const std::string op = c.words[1].text;
  AssignmentParts parts = shell_assignment_parts(c.words[0].text, c.words, 1);
  std::string value_text;
  for (const ShellWord& w : parts.value_words) value_text += unicode_lower(w.text) + " ";
  note_started_or_listing(check, parts.name, value_text, c.command->nested_texts);
  const PathValue value =
      shell_command_path_value_of_words(check, parts.value_words, c.command->nested_texts, false);
  const std::optional<std::string> old = shell_assignment_old_value(shell_variable_value(check, parts.name), c.words);
  if (op == "=") {
    shell_variable_assign(check, parts.name, assigned_from(value));
  } else if (op == "?" "?=") {  // split: "??=" would read as a trigraph
    if (!old) shell_variable_assign(check, parts.name, assigned_from(value));
  } else if (op == "+=" && old && value.kind == PathValue::Kind::path) {
    shell_variable_assign(check, parts.name, AssignedValue{AssignedValue::Kind::known, *old + value.text});
  } else {
    shell_variable_set(check, parts.name, std::nullopt);
  }
  c.words = std::move(parts.value_words);
}

// 2. A parameter block: every variable stands for an argument; a default is assigned.
void parameters(const ClassifiedCommand& c, ShellCheck& check) {
  for (std::size_t i = 0; i < c.words.size(); ++i) {
    const std::optional<std::string> key = shell_word_variable_key(c.words[i]);
    if (!key) continue;
    check.harmless_names.insert(*key);
    check.argument_names.insert(*key);
    if (i + 2 < c.words.size() && c.words[i + 1].text == "=") {
      ShellWord default_value = c.words[i + 2];  // "$a = 'x', $b": the comma separates parameters
      while (default_value.text.ends_with(',')) default_value.text.pop_back();
      const PathValue value = shell_command_path_value_of_words(
          check, std::span<const ShellWord>(&default_value, 1), c.command->nested_texts, false);
      shell_variable_assign(check, *key, assigned_from(value));
      i += 2;
    }
  }
}

// 4. for NAME in WORDS: the loop variable is unknown when a word may lie outside.
void loop_header(const ClassifiedCommand& c, ShellCheck& check) {
  if (c.words.size() < 2 || c.words[1].text.starts_with("((")) return;
  const std::string name = c.words[1].text;
  if (c.words.size() < 3 || c.words[2].text != "in") {
    check.harmless_names.insert(shell_variable_key(name));  // for NAME: the script's arguments
    check.argument_names.insert(shell_variable_key(name));
    return;
  }
  const std::vector<ShellWord> values(c.words.begin() + 3, c.words.end());
  const std::vector<ShellWord> substituted = shell_words_expand_substitutions(check, values, c.command->nested_texts);
  const std::vector<std::string> texts = shell_words_expand_from(check, substituted, 0);
  if (shell_texts_any_outside_path(check, texts)) check.verdict_flags.works_outside = true;
  // The first call noted the outside paths; the second only sorts the value.
  const std::size_t noted = check.noted_paths.size();
  const bool unknown = shell_texts_any_outside_or_unknown(check, texts);
  check.noted_paths.resize(noted);
  shell_variable_assign(check, name,
                        AssignedValue{unknown ? AssignedValue::Kind::unknown : AssignedValue::Kind::harmless, {}});
}

// The parameter of Set-Variable and its kin that a word abbreviates.
enum class VariableParameter { name, value, skip, other };
VariableParameter variable_parameter(std::string_view lower) {
  const std::string_view p = lower.substr(1);
  auto prefix_of = [&](std::string_view full) { return full.starts_with(p); };
  if (prefix_of("name") || prefix_of("path") || prefix_of("literalpath")) return VariableParameter::name;
  if (prefix_of("value")) return VariableParameter::value;
  if (prefix_of("scope") || prefix_of("option") || prefix_of("description") || prefix_of("visibility")) {
    return VariableParameter::skip;
  }
  return VariableParameter::other;
}

void variable_cmdlet(const ClassifiedCommand& c, ShellCheck& check) {
  std::optional<std::string> name;
  const ShellWord* value = nullptr;
  bool value_given = false;
  for (std::size_t i = 1; i < c.words.size(); ++i) {
    const ShellWord& w = c.words[i];
    if (!w.quoted && w.text.size() > 1 && w.text.starts_with('-')) {
      const VariableParameter p = variable_parameter(ascii_lower(w.text));
      if (p == VariableParameter::other) continue;
      if (i + 1 >= c.words.size()) break;
      ++i;
      if (p == VariableParameter::name) name = c.words[i].text;
      if (p == VariableParameter::value) {
        value = &c.words[i];
        value_given = true;
      }
      continue;
    }
    if (!name) {
      name = w.text;
    } else if (!value_given && !value) {
      value = &w;
    }
  }
  if (!name) return;
  std::string variable = *name;
  if (c.name == "si" || c.name == "set-item") {
    const std::string lower = ascii_lower(variable);
    if (lower.starts_with("variable:")) {
      variable = variable.substr(9);
    } else if (!lower.starts_with("env:")) {
      return;
    }
  }
  if (!value || c.fed_outside || value->joined || value->before_paren || value->text.find("$()") != std::string::npos) {
    shell_variable_set(check, variable, std::nullopt);
    return;
  }
  const std::optional<std::string> path = shell_word_path_value(check, value->text);
  shell_variable_assign(check, variable,
                        path ? AssignedValue{AssignedValue::Kind::known, *path} : AssignedValue{});
}

}  // namespace definition_rules

AssignmentParts shell_assignment_parts(std::string_view name, std::span<const ShellWord> words,
                                       std::size_t operator_index) {
  AssignmentParts parts;
  parts.name = std::string(name);
  if (operator_index + 1 < words.size()) parts.value_words.assign(words.begin() + operator_index + 1, words.end());
  return parts;
}

bool shell_family_definitions(ClassifiedCommand& c, ShellCheck& check) {
  definition_rules::drop_keywords(c.words, check);
  if (c.words.empty()) return true;

  // 2. Definitions.
  const std::string& word = c.words.front().text;
  const std::string first = c.words.front().quoted || word.size() > 8 ? std::string() : ascii_lower(word);
  if ((first == "function" || first == "filter") && c.words.size() >= 2) {
    std::string name = c.words[1].text;
    while (name.ends_with("()")) name.resize(name.size() - 2);
    const std::string key = shell_command_name(name);
    check.defined_functions.insert(key);
    check.pending_function = key;
    return true;
  }
  if (c.command->function_header) {
    check.defined_functions.insert(shell_command_name(c.words.back().text));
    return true;
  }
  if (const auto& label = c.command->group_label) {
    if (*label == "param" || (c.pending_function && shell_command_name(*label) == *c.pending_function)) {
      definition_rules::parameters(c, check);
      return true;
    }
    if (!check.powershell && label->ends_with('=')) {
      definition_rules::labelled_assignment(c, check, *label);
      return true;
    }
  }

  // 3. and 4. Assignments and loop headers.
  if (check.powershell) {
    definition_rules::powershell_assignment(c, check);
  } else {
    definition_rules::bash_assignments(c, check);
    if (!c.words.empty() && !c.words.front().quoted && c.words.front().text == "for") {
      definition_rules::loop_header(c, check);
      return true;
    }
  }
  return c.words.empty();
}

void shell_family_variable_commands(const ClassifiedCommand& c, ShellCheck& check) {
  if (check.powershell && shell_name_in(definition_rules::kVariableCmdlets, c.name)) definition_rules::variable_cmdlet(c, check);
  const std::span<const ShellWord> args(c.words.data() + 1, c.words.size() - 1);
  if (!check.powershell && c.name == "printf") {
    if (auto at = shell_words_find_printf_var(args)) shell_variable_set(check, args[*at + 1].text, std::nullopt);
  }
  if (!check.powershell && c.name == "getopts" && args.size() >= 2) shell_variable_set(check, args[1].text, std::nullopt);
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (!args[i].quoted && shell_name_in(definition_rules::kVariableParameters, c.lower_args[i])) {
      shell_variable_set(check, args[i + 1].text, std::nullopt);
    }
  }
}

void shell_family_read(const ClassifiedCommand& c, ShellCheck& check) {
  if (check.powershell || (c.name != "read" && c.name != "mapfile" && c.name != "readarray")) return;
  const std::span<const ShellWord> args(c.words.data() + 1, c.words.size() - 1);
  const bool outside_input = c.fed_outside || shell_words_any_herestring_path_outside(check, args);
  for (const ShellWord& w : args) {
    if (w.quoted || w.redirect_target || w.here_string || w.text.empty() || w.text.starts_with('-')) continue;
    bool plain = definition_rules::name_start(w.text.front());
    for (char ch : w.text) plain = plain && definition_rules::name_char(ch);
    if (!plain) continue;
    const std::string key = shell_variable_key(w.text);
    if (outside_input) {
      shell_variable_set(check, w.text, std::nullopt);
      check.harmless_names.erase(key);
    } else if (!check.unknown_names.contains(key)) {
      check.known_values.erase(key);
      check.harmless_names.insert(key);
    }
  }
}

VariableCommand shell_variable_command(const ClassifiedCommand& c, ShellCheck& check) {
  const ShellWord& first = c.words.front();
  if (check.powershell || !first.text.starts_with('$')) return VariableCommand::none;
  const std::string& expanded = c.expanded_first;
  if (expanded.find('$') != std::string::npos) {
    if (check.shell_depth >= kShellDepthLimit) return VariableCommand::none;
    const std::optional<std::string> name = shell_word_leading_variable(first.text);
    if (name && shell_variable_is_harmless(check, *name)) {
      check.variable_command = true;
    } else if (shell_word_uses_unknown_variable(check, expanded)) {
      check.verdict_flags.works_outside = true;
    }
    return VariableCommand::goes_on;
  }
  if (text_trim(expanded).empty() || first.quoted) return VariableCommand::none;
  // A command line kept in a variable.
  if (check.shell_depth >= kShellDepthLimit) {
    shell_check_mark_unknown(check);
    return VariableCommand::ended;
  }
  ShellScript script = shell_script_parse(expanded, ShellDialect::bash);
  if (script.commands.empty()) return VariableCommand::ended;
  ShellCommand derived = c.command ? *c.command : ShellCommand{};
  derived.words = std::move(script.commands.front().words);
  derived.words.insert(derived.words.end(), c.words.begin() + 1, c.words.end());
  ++check.shell_depth;
  shell_command_classify_derived(derived, check);
  --check.shell_depth;
  return VariableCommand::ended;
}

}  // namespace tv
