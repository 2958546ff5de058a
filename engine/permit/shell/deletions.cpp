// Deletions; see deletions.h.
#include "engine/permit/shell/deletions.h"

#include <array>

#include "engine/base/unicode.h"
#include "engine/permit/shell/arg_words.h"
#include "engine/permit/shell/expand.h"
#include "engine/permit/shell/hidden_code.h"
#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/option_forms.h"
#include "engine/permit/shell/path_words.h"
#include "engine/permit/shell/process_forms.h"
#include "engine/permit/shell/unsure_words.h"
#include "engine/permit/shell/walk.h"
#include "engine/permit/shell/words.h"

namespace tv {
namespace deletion_rules {

void set_deletion(ShellCheck& check, bool destroys) {
  check.verdict_flags.deletes = true;
  check.verdict_flags.deletes_outside = true;
  if (destroys) check.verdict_flags.destroys_outside = true;
}

bool recursive(const ClassifiedCommand& c, const ShellCheck& check) {
  if (c.name == "find" || c.name == "rimraf") return true;
  if (c.name == "git" && shell_words_any_d_option(c.lower_args)) return true;
  if (c.name == "ri" || c.name == "remove-item") return shell_words_recursive_option(c.lower_args, true, false);
  (void)check;
  return shell_words_recursive_option(c.lower_args, false, c.slash_options);
}

std::vector<ShellWord> arguments(const ClassifiedCommand& c) {
  return c.words.size() > 1 ? std::vector<ShellWord>(c.words.begin() + 1, c.words.end()) : std::vector<ShellWord>{};
}

void deleting_command(const ClassifiedCommand& c, ShellCheck& check, bool outside) {
  const bool rec = recursive(c, check);
  // 1. and 2.
  check.verdict_flags.deletes = true;
  if (outside) set_deletion(check, rec);
  // 3. A function that deletes its arguments: its calls are judged by what they pass.
  const std::vector<ShellWord> args = arguments(c);
  if (shell_words_any_argument_variable(args, check.argument_names)) {
    if (rec || check.deletes_by_argument == DeletesByArgument::not_yet) {
      check.deletes_by_argument = rec ? DeletesByArgument::recursive : DeletesByArgument::plain;
    }
    if (check.outside_script_ran) set_deletion(check, rec);
  }
  // 4. $DIR/* with DIR never set is /*.
  if (rec && shell_words_any_unset_variable_root(check, args)) set_deletion(check, true);
  // 5. to 7. A listed folder, by an operand or as the folder it runs in.
  bool listed = false;
  if (!(c.name == "find" && find_filter_option(c.lower_args))) {
    listed = shell_words_any_listed_folder(args, c.slash_options, check);
  }
  if (!listed && check.current_folder && c.fed_outside && args.empty() &&
      path_equals_any(check.project->exact_folders, *check.current_folder)) {
    listed = true;
  }
  if (listed) set_deletion(check, rec);
}

bool unknown_program(const ClassifiedCommand& c, const ShellCheck& check) {
  const ShellWord& first = c.words.front();
  if (first.text.starts_with('$') && !c.command->call_operator && first.text.find("$()") == std::string::npos) {
    return false;
  }
  if (c.words.size() > 1 && !c.words[1].quoted && c.words[1].text == "=") return false;
  if (c.name == "$()") return true;
  if (check.powershell && (c.name == "." || c.name == "&") && c.words.size() > 1 &&
      shell_word_has_substitution(check, c.words[1].text)) {
    return true;
  }
  if (first.text.find("$()") != std::string::npos) return true;
  if (c.name.starts_with('-')) {
    const bool ps_operator = check.powershell && !check.expression_call && !c.previous_call_start &&
                             powershell_operator_word(c.name);
    if (!ps_operator) return true;
  }
  if (c.previous_call_start &&
      (shell_word_looks_like_location(c.expanded_first) || shell_word_looks_like_path(c.expanded_first))) {
    return true;
  }
  return first.text.find('$') != std::string::npos && shell_word_uses_unknown_variable(check, c.expanded_first);
}

// The member called by a word that stands before "(": the part after the last "." or ":".
std::string_view last_member(std::string_view text, std::size_t& member_start) {
  const std::size_t sep = text.find_last_of(".:");
  member_start = sep == std::string_view::npos ? 0 : sep + 1;
  return text.substr(member_start);
}

void member_calls(const ClassifiedCommand& c, ShellCheck& check) {
  for (const ShellWord& w : c.words) {
    if (!w.before_paren) continue;
    std::size_t start = 0;
    const std::string member = unicode_lower(last_member(w.text, start));
    const bool deletes_or_moves = member.starts_with("delete") || member == "moveto" ||
                                  (member == "move" && w.text.find("::") != std::string::npos);
    if (!deletes_or_moves || start == 0) continue;
    std::string object = w.text.substr(0, start - 1);
    while (object.ends_with(':')) object.pop_back();
    const bool inside = shell_current_folder_inside(check);
    bool harmless = inside && !check.verdict_flags.works_outside && !check.outside_before;
    if (harmless && object.starts_with('$')) {
      harmless = !shell_word_uses_unknown_variable(check, shell_word_expand(check, object));
    }
    if (!harmless) set_deletion(check, unicode_lower(w.text).find("directory") != std::string::npos);
  }
}

void static_calls(const ClassifiedCommand& c, const std::string& label, ShellCheck& check) {
  if (label.find("::") == std::string::npos) return;
  if (label.find("io.") == std::string::npos && label.find("file]") == std::string::npos &&
      label.find("directory]") == std::string::npos && label.find("process]::start") == std::string::npos) {
    return;
  }
  const bool directory = label.find("directory") != std::string::npos;
  const bool deletes = label.find("delete") != std::string::npos;
  const bool all = label.find("copy") != std::string::npos || label.find("move") != std::string::npos ||
                   label.find("replace") != std::string::npos || label.find("symboliclink") != std::string::npos ||
                   label.find("start") != std::string::npos;
  if (deletes && !c.words.empty()) {
    std::string first = c.words.front().text;
    while (first.ends_with(',')) first.pop_back();
    if (shell_path_is_listed_folder(check, shell_word_expand(check, first))) set_deletion(check, directory);
  }
  bool leaves = false;
  const std::size_t judged = all ? c.words.size() : std::min<std::size_t>(1, c.words.size());
  for (std::size_t i = 0; i < judged && !leaves; ++i) {
    ShellWord w = c.words[i];
    while (w.text.ends_with(',')) w.text.pop_back();
    leaves = shell_word_may_leave_project(check, w);
  }
  if (!leaves) return;
  check.verdict_flags.works_outside = true;
  if (deletes || label.find("move") != std::string::npos) set_deletion(check, directory);
}

// Some word, without the commas that separate the arguments of a call, may leave.
bool any_word_may_leave(const ClassifiedCommand& c, ShellCheck& check) {
  for (ShellWord w : c.words) {
    while (w.text.ends_with(',')) w.text.pop_back();
    if (shell_word_may_leave_project(check, w)) return true;
  }
  return false;
}

// A labelled command whose arguments are only variables: the arguments of a call.
bool only_variable_arguments(const ClassifiedCommand& c) {
  if (c.command->call_operator) return false;
  if (c.words.size() > 1 && (c.words[1].text == "=" || c.words[1].text.ends_with('='))) return false;
  for (std::size_t i = 0; i < c.words.size(); ++i) {
    const ShellWord& w = c.words[i];
    if (!w.quoted && !w.text.starts_with('$') && w.text != "@") return false;
    if (!w.quoted && w.text.find('=') != std::string::npos) return false;
    if (i + 1 < c.words.size() && !w.text.ends_with(',') && w.text != "@") return false;
  }
  return true;
}

}  // namespace deletion_rules

bool shell_deletion_test(const ClassifiedCommand& c) {
  for (std::string_view d : deleting_commands) {
    if (d == c.name) return true;
  }
  auto any_arg = [&](std::string_view text) {
    for (const std::string& a : c.lower_args) {
      if (a == text) return true;
    }
    return false;
  };
  if (c.name == "git") return any_arg("clean");
  if (c.name == "find") return any_arg("-delete") || shell_words_find_exec_delete(c.words);
  return false;
}

void shell_family_deletion_verdicts(const ClassifiedCommand& c, ShellCheck& check, bool outside) {
  if (c.deleting) return deletion_rules::deleting_command(c, check, outside);
  if (shell_command_is_harmless(c.name) || c.user_function || !deletion_rules::unknown_program(c, check)) return;
  const std::vector<ShellWord> args = deletion_rules::arguments(c);
  if (outside || shell_words_any_operand_outside(args, c.slash_options, check)) {
    const std::string first = unicode_lower(c.words.front().text);
    deletion_rules::set_deletion(check, shell_words_any_recursive_option(c.lower_args, first));
  }
}

bool shell_family_powershell_calls(const ClassifiedCommand& c, ShellCheck& check) {
  if (!check.powershell) return false;
  deletion_rules::member_calls(c, check);
  if (!c.command->group_label || c.command->group_label->empty()) return false;
  const std::string label = unicode_lower(*c.command->group_label);
  deletion_rules::static_calls(c, label, check);
  if (label.find("scriptblock]::create") != std::string::npos) {
    check.verdict_flags.works_outside = true;
    for (const ShellWord& w : c.words) {
      if (w.quoted) shell_destroy_check(w.text, check);
    }
  } else {
    const bool invoke = label.ends_with(".invoke") || label.ends_with(".invokereturnasis");
    const bool function = check.defined_functions.contains(shell_command_name(label));
    if ((invoke || function) && deletion_rules::any_word_may_leave(c, check)) {
      check.verdict_flags.works_outside = true;
      if (function && check.deletes_by_argument != DeletesByArgument::not_yet) {
        deletion_rules::set_deletion(check, check.deletes_by_argument == DeletesByArgument::recursive);
      }
    }
  }
  if (!deletion_rules::only_variable_arguments(c)) return false;
  check.passes_outside_paths = c.fed_outside || deletion_rules::any_word_may_leave(c, check);
  std::vector<std::string> lower;
  for (const ShellWord& w : c.words) lower.push_back(unicode_lower(w.text));
  static constexpr std::array<std::string_view, 3> kKillMembers = {"closemainwindow", ".kill", ".terminate"};
  for (const std::string& t : lower) {
    if (text_contains_any(kKillMembers, t)) check.verdict_flags.works_outside = true;
  }
  return true;
}

}  // namespace tv
