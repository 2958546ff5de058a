// The command classifier's frame; see classify.h. The families it dispatches to live in
// families.cpp.
#include "engine/permit/shell/classify.h"

#include <array>

#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/permit/shell/arg_words.h"
#include "engine/permit/shell/expand.h"
#include "engine/permit/shell/definitions.h"
#include "engine/permit/shell/deletions.h"
#include "engine/permit/shell/families.h"
#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/option_forms.h"
#include "engine/permit/shell/path_forms.h"
#include "engine/permit/shell/path_words.h"
#include "engine/permit/shell/prepare.h"
#include "engine/permit/shell/process_forms.h"
#include "engine/permit/shell/unsure_words.h"
#include "engine/permit/shell/variables.h"
#include "engine/permit/shell/walk.h"
#include "engine/permit/shell/words.h"

namespace tv {
namespace {

constexpr std::array<std::string_view, 26> kSlashOptionNames = {
    "rd",     "sc",     "del",     "dir",     "cmd",      "reg",      "net",      "copy",     "move",
    "erase",  "rmdir",  "xcopy",   "where",   "start",    "format",   "attrib",   "icacls",   "findstr",
    "msiexec", "netstat", "robocopy", "taskkill", "shutdown", "schtasks", "tasklist", "ipconfig"};

constexpr std::array<std::string_view, 6> kFolderChangers = {"cd",    "sl",          "pushd",
                                                             "chdir", "set-location", "push-location"};

constexpr std::array<std::string_view, 17> kWrappers = {
    "wsl",    "npx",     "sudo",    "time",    "exec",          "nice", "pnpx", "bunx", "xargs",
    "nohup",  "start",   "winpty",  "command", "builtin",       "timeout", "start-process", "env"};

constexpr std::array<std::string_view, 3> kEvaluators = {"eval", "iex", "invoke-expression"};

constexpr std::array<std::string_view, 5> kRemoteRunners = {"icm", "invoke-command", "start-job", "sajb",
                                                            "start-threadjob"};

// Options of pwsh and powershell: the parameter, the prefix lengths that abbreviate it, its
// short forms, and what it does.
enum class PsEffect { encoded, script, working_folder, skip };
struct PsOption {
  std::string_view name;
  std::size_t min;
  std::size_t max;
  std::array<std::string_view, 2> short_forms;
  PsEffect effect;
};
constexpr std::array<PsOption, 14> kPsOptions = {{
    {"encodedcommand", 1, 14, {}, PsEffect::encoded},
    {"encodedarguments", 8, 16, {"ec", "ea"}, PsEffect::encoded},
    {"command", 1, 7, {"cwa"}, PsEffect::script},
    {"commandwithargs", 8, 15, {}, PsEffect::script},
    {"workingdirectory", 2, 16, {"wd"}, PsEffect::working_folder},
    {"executionpolicy", 2, 15, {"ep"}, PsEffect::skip},
    {"windowstyle", 1, 11, {}, PsEffect::skip},
    {"inputformat", 2, 11, {}, PsEffect::skip},
    {"outputformat", 1, 12, {}, PsEffect::skip},
    {"version", 1, 7, {}, PsEffect::skip},
    {"configurationname", 3, 17, {}, PsEffect::skip},
    {"settingsfile", 3, 12, {}, PsEffect::skip},
    {"custompipename", 3, 14, {}, PsEffect::skip},
    {"psconsolefile", 2, 13, {}, PsEffect::skip},
}};

// What the frame knows of a program name, looked up once per command.
enum FrameName : unsigned {
  kSlashOptionName = 1u << 0,
  kFolderChanger = 1u << 1,
  kShellName = 1u << 2,
  kWrapperName = 1u << 3,
  kEvaluatorName = 1u << 4,
  kRemoteRunnerName = 1u << 5,
};

unsigned frame_name_kinds(std::string_view name) {
  static const ShellNameKinds table = ShellNameKinds()
                                          .add(kSlashOptionNames, kSlashOptionName)
                                          .add(kFolderChangers, kFolderChanger)
                                          .add(shell_programs, kShellName)
                                          .add(kWrappers, kWrapperName)
                                          .add(kEvaluators, kEvaluatorName)
                                          .add(kRemoteRunners, kRemoteRunnerName);
  return table.of(name);
}

std::optional<PsEffect> ps_option_effect(std::string_view rest) {
  for (const PsOption& o : kPsOptions) {
    for (std::string_view s : o.short_forms) {
      if (!s.empty() && s == rest) return o.effect;
    }
    if (rest.size() >= o.min && rest.size() <= o.max && o.name.starts_with(rest)) return o.effect;
  }
  return std::nullopt;
}

// Raises the depth and sets the dialect marks for a nested text; restores them when dropped.
class NestedScope {
 public:
  NestedScope(ShellCheck& check, bool powershell, bool cmd_mode)
      : check_(check), powershell_(check.powershell), cmd_mode_(check.cmd_mode) {
    ++check_.shell_depth;
    check_.powershell = powershell;
    check_.cmd_mode = cmd_mode;
  }
  ~NestedScope() {
    --check_.shell_depth;
    check_.powershell = powershell_;
    check_.cmd_mode = cmd_mode_;
  }
  NestedScope(const NestedScope&) = delete;
  NestedScope& operator=(const NestedScope&) = delete;

 private:
  ShellCheck& check_;
  bool powershell_;
  bool cmd_mode_;
};

std::vector<ShellWord> arguments_of(const std::vector<ShellWord>& words) {
  return words.size() > 1 ? std::vector<ShellWord>(words.begin() + 1, words.end()) : std::vector<ShellWord>{};
}

// Change of the current folder: cd, pushd, Set-Location and their kin.
void change_folder(const ClassifiedCommand& c, ShellCheck& check) {
  std::optional<std::string> target;
  for (std::size_t i = 1; i < c.words.size(); ++i) {
    const ShellWord& w = c.words[i];
    if (w.quoted || !shell_word_is_option(w.text, check.cmd_mode)) {
      target = shell_word_expand(check, w.text);
      break;
    }
  }
  std::optional<std::string> folder;
  if ((target && *target == "-") || shell_values_has_cdpath(check) || shell_names_has_cdpath(check)) {
    folder = std::nullopt;  // the previous folder, or a CDPATH entry: not known here
  } else if (!target) {
    folder = known_folder_path();
  } else {
    const std::string base = check.current_folder.value_or("/nowhere-that-is");
    folder = current_folder_known(shell_arg_to_path(*target, base));
  }
  check.current_folder = folder;
  if (!folder) {
    check.verdict_flags.works_outside = true;
  } else if (!path_inside_project(*check.project, *folder)) {
    check.verdict_flags.works_outside = true;
    check.noted_paths.push_back(*folder);
  }
}

// Checks a script text of a nested shell with its own dialect marks and a raised depth.
void check_nested_text(ShellCheck& check, std::string_view text, bool powershell, bool cmd, bool delayed) {
  NestedScope scope(check, powershell, cmd);
  if (cmd && delayed) {
    shell_destroy_check(cmd_delayed_to_percent(text), check);
  } else {
    shell_destroy_check(text, check);
  }
}

// A nested shell: sh, bash, cmd, pwsh and their kin, with the script they are given.
void nested_shell(const ClassifiedCommand& c, ShellCheck& check) {
  const bool is_cmd = c.name == "cmd";
  const bool is_ps = c.name == "pwsh" || c.name == "powershell";
  const std::vector<ShellWord> args = arguments_of(c.words);
  if (c.command->piped && !shell_words_any_operand(args, is_cmd)) {
    check.verdict_flags.works_outside = true;  // the script comes from the pipe
  }

  std::optional<std::vector<ShellWord>> script;
  bool first_positional = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const ShellWord& w = args[i];
    if (!w.quoted && shell_word_is_option(w.text, is_cmd)) {
      const std::string lower = unicode_lower(w.text);
      if (is_cmd || is_ps) {
        const std::string rest = lower.substr(std::min(lower.find_first_not_of("-/"), lower.size()));
        if (rest.empty()) continue;
        if (is_cmd) {
          if (rest == "c" || rest == "k" || rest == "r") {
            script = std::vector<ShellWord>(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
          }
          continue;
        }
        const std::optional<PsEffect> effect = ps_option_effect(rest);
        if (!effect) continue;
        switch (*effect) {
          case PsEffect::encoded:
            check.verdict_flags.works_outside = true;
            ++i;
            break;
          case PsEffect::script:
            script = std::vector<ShellWord>(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            i = args.size();
            break;
          case PsEffect::working_folder:
            if (i + 1 < args.size()) {
              ++i;
              const std::string folder = shell_word_expand(check, args[i].text);
              if (shell_word_uses_unknown_variable(check, folder) || !shell_path_ok_or_note(check, folder)) {
                check.verdict_flags.works_outside = true;
              }
            }
            break;
          case PsEffect::skip:
            ++i;
            break;
        }
        continue;
      }
      // The Bash family: a bundle of letters holding "c" takes the next word as the script;
      // the words after it are the script's positional arguments.
      const bool letters = lower.size() >= 2 && !lower.starts_with("--") &&
                           lower.find_first_not_of("abcdefghijklmnopqrstuvwxyz", 1) == std::string::npos;
      if (!script && letters && lower.find('c') != std::string::npos) {
        if (i + 1 < args.size()) {
          ++i;
          script = std::vector<ShellWord>{args[i]};
        } else {
          script = std::vector<ShellWord>{};
        }
        continue;
      }
      if (lower == "-o" || lower == "--rcfile" || lower == "--init-file") ++i;
      continue;
    }

    const std::string expanded = shell_word_expand(check, w.text);
    const bool first = first_positional;
    first_positional = false;
    if (!script && text_has_whitespace(w.text)) {
      check_nested_text(check, w.text, is_ps, is_cmd, true);
    } else if (shell_word_uses_unknown_variable(check, expanded)) {
      check.verdict_flags.works_outside = true;
      check.outside_script_ran = true;
    } else if ((shell_word_looks_like_path(expanded) || shell_word_looks_like_location(expanded)) &&
               !shell_path_stays_inside(check, expanded)) {
      shell_path_note_outside(check, expanded);
      check.verdict_flags.works_outside = true;
      check.outside_script_ran = true;
    } else if (first && !script && w.quoted) {
      check_nested_text(check, w.text, is_ps, is_cmd, false);
    }
  }

  std::string text;
  if (script && script->size() == 1 && script->front().text.starts_with('$') &&
      shell_word_whole_variable(script->front().text)) {
    const auto ref = shell_word_whole_variable(script->front().text);
    if (auto value = shell_variable_value(check, ref->name)) {
      text = *value;
    } else {
      check.verdict_flags.works_outside = true;
    }
  } else if (script && script->size() == 1) {
    text = script->front().text;
  } else if (script && !script->empty()) {
    const std::vector<std::string> parts = shell_words_join_quoted(*script, is_ps);
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (k > 0) text += ' ';
      text += parts[k];
    }
  }
  if (!text.empty()) check_nested_text(check, text, is_ps, is_cmd, true);
  if (c.command->here_doc) check_nested_text(check, *c.command->here_doc, is_ps, is_cmd, true);
}

ShellCommand derived_command(const ShellCommand& from, std::vector<ShellWord> words) {
  ShellCommand d = from;
  d.words = std::move(words);
  return d;
}

// What a wrapper adds of its own, beyond the command it runs.
void wrapper_effects(std::string_view wrapper, const std::vector<ShellWord>& inner, bool fed_outside,
                     ShellCheck& check) {
  if (wrapper == "xargs" && fed_outside && !inner.empty()) {
    check.verdict_flags.works_outside = true;
    const std::string inner_name = inner.empty() ? std::string() : shell_command_name(inner.front().text);
    if (shell_name_in(deleting_commands, inner_name)) {
      check.verdict_flags.deletes = true;
      check.verdict_flags.deletes_outside = true;
      std::vector<std::string> texts;
      for (std::size_t k = 1; k < inner.size(); ++k) texts.push_back(inner[k].text);
      if (shell_words_any_r_option(texts)) check.verdict_flags.destroys_outside = true;
    }
  }
  if (wrapper == "wsl") check.verdict_flags.works_outside = true;
}

void env_assignments(const std::vector<ShellWord>& args, ShellCheck& check) {
  for (const ShellWord& w : args) {
    const bool option = shell_word_is_option(w.text, false);
    const std::size_t eq = w.text.find('=');
    if (!option && eq == std::string::npos) break;
    if (option || eq == 0) continue;
    const std::string_view name = std::string_view(w.text).substr(0, eq);
    const bool plain = name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") ==
                       std::string_view::npos;
    if (plain) shell_variable_set(check, name, shell_word_expand(check, w.text.substr(eq + 1)));
  }
}

std::string command_name_of(const ShellCheck& check, const ShellCommand& command, const ShellWord& first) {
  const bool from_expansion = (first.text.starts_with('$') && !check.powershell) || command.call_operator;
  return shell_command_name(from_expansion ? shell_word_expand(check, first.text) : first.text);
}

// The options of wrappers whose value is the next word: without knowing them, the value
// (the user of sudo -u, the placeholder of xargs -I) would be taken for the program run.
bool wrapper_option_takes_value(std::string_view wrapper, std::string_view option) {
  struct Entry {
    std::string_view wrapper;
    std::array<std::string_view, 10> options;
  };
  static constexpr std::array<Entry, 8> kValueOptions = {{
      {"sudo", {"-u", "-g", "-h", "-p", "-C", "-D", "-R", "-r", "-t", "-U"}},
      {"timeout", {"-s", "-k", "--signal", "--kill-after"}},
      {"nice", {"-n", "--adjustment"}},
      {"env", {"-u", "-C", "--unset", "--chdir"}},
      {"xargs", {"-I", "-n", "-P", "-L", "-d", "-E", "-s", "-a", "--arg-file", "--delimiter"}},
      {"time", {"-f", "-o", "--format", "--output"}},
      {"exec", {"-a"}},
      {"npx", {"-p", "--package"}},
  }};
  for (const Entry& e : kValueOptions) {
    if (e.wrapper != wrapper) continue;
    for (std::string_view o : e.options) {
      if (!o.empty() && o == option) return true;
    }
  }
  return false;
}

// The words a wrapper runs, with the values of its leading value-taking options left out.
std::vector<ShellWord> wrapped_words(std::string_view wrapper, const std::vector<ShellWord>& words) {
  std::vector<ShellWord> args = arguments_of(words);
  std::vector<ShellWord> kept;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const ShellWord& w = args[i];
    if (!w.quoted && wrapper_option_takes_value(wrapper, w.text) && i + 1 < args.size()) {
      kept.push_back(w);
      ++i;  // its value
      continue;
    }
    if (!w.quoted && shell_word_is_option(w.text, false)) {
      kept.push_back(w);
      continue;
    }
    break;
  }
  kept.insert(kept.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return kept;
}

void classify(const ShellCommand& command, ShellCheck& check, bool past_wrapper_cap);

// A wrapper: the command it runs is judged as a command of its own. Beyond the depth cap the
// wrappers are peeled off in a loop, so a tall stack of them still has its command judged.
void wrapper(const ClassifiedCommand& c, ShellCheck& check) {
  if (c.name == "env") env_assignments(arguments_of(c.words), check);
  if (check.shell_depth < kShellDepthLimit) {
    const std::vector<ShellWord> inner = shell_words_inner_command(wrapped_words(c.name, c.words), c.name);
    if (!inner.empty()) {
      ++check.shell_depth;
      shell_command_classify_derived(derived_command(*c.command, inner), check);
      --check.shell_depth;
    }
    wrapper_effects(c.name, inner, c.fed_outside, check);
    return;
  }
  std::vector<ShellWord> words = c.words;
  std::string name = c.name;
  while (true) {
    const std::vector<ShellWord> inner = shell_words_inner_command(wrapped_words(name, words), name);
    wrapper_effects(name, inner, c.fed_outside, check);
    if (inner.empty()) return;
    const std::string inner_name = command_name_of(check, *c.command, inner.front());
    if (shell_name_in(kWrappers, inner_name) && inner.size() < words.size()) {
      if (inner_name == "env") env_assignments(arguments_of(inner), check);
      words = inner;
      name = inner_name;
      continue;
    }
    classify(derived_command(*c.command, inner), check, true);
    check.strict_roots = false;
    if (c.command->group_label == "<(" && check.passes_outside_paths) check.verdict_flags.works_outside = true;
    return;
  }
}

// eval, iex and Invoke-Expression. Bash's eval joins its arguments with spaces and runs the
// result as a script, so `eval rm -rf /x` and `eval eval rm -rf /x` are judged as the rm they
// run; in PowerShell every argument is checked as a script of its own.
void evaluation(const ClassifiedCommand& c, ShellCheck& check) {
  check.verdict_flags.works_outside = true;
  const std::vector<ShellWord> args = arguments_of(c.words);
  if (check.powershell && shell_words_any_unsure(check, args)) {
    check.verdict_flags.deletes = true;
    check.verdict_flags.deletes_outside = true;
  }
  if (!check.powershell) {
    std::string script;
    for (const ShellWord& w : args) {
      if (!script.empty()) script += ' ';
      script += w.text;
    }
    if (!script.empty()) shell_destroy_check(script, check);
    return;
  }
  for (const ShellWord& w : args) shell_destroy_check(w.text, check);
}

// The command word names a program by a path: outside the project, or through a variable
// of unknown value, it runs something outside.
void judge_command_word(const ShellCommand& command, const ShellWord& first, const std::string& expanded,
                        ShellCheck& check) {
  if (first.text.starts_with('$') && !command.call_operator) return;
  // A bare program name (sort, git) names no place: neither test below can hold for it.
  const bool bare = first.text.find('$') == std::string::npos &&
                    expanded.find_first_of("/\\~:.") == std::string::npos &&
                    !(expanded.starts_with('h') || expanded.starts_with('H'));
  if (bare) return;
  std::string_view trimmed = expanded;
  while (!trimmed.empty() && std::string_view("/\\.~").find(trimmed.front()) != std::string_view::npos) {
    trimmed.remove_prefix(1);
  }
  while (!trimmed.empty() && std::string_view("/\\.~").find(trimmed.back()) != std::string_view::npos) {
    trimmed.remove_suffix(1);
  }
  std::string lower = unicode_lower(expanded);
  for (char& ch : lower) {
    if (ch == '\\') ch = '/';
  }
  const bool system_program =
      lower.size() >= 11 && (lower.starts_with("c:/windows/") || lower.starts_with("/c/windows/"));
  if (utf8_decode(trimmed).size() >= 2 && expanded.find('$') == std::string::npos &&
      (shell_word_looks_like_location(expanded) || expanded.starts_with('/')) && !system_program &&
      !shell_path_word_inside(check, expanded)) {
    check.verdict_flags.works_outside = true;
  }
  if (first.text.find('$') != std::string::npos && shell_word_uses_unknown_variable(check, expanded) &&
      (command.call_operator || first.text.find_first_of("/\\") != std::string::npos)) {
    check.verdict_flags.works_outside = true;
  }
}

void take_pending(const ShellCommand& command, ShellCheck& check) {
  if (!command.group_label || *command.group_label != "@") {
    if (check.pending_harmless && check.pending_variable) {
      const std::string name = *check.pending_variable;
      check.pending_variable.reset();
      shell_variable_assign(check, name, AssignedValue{AssignedValue::Kind::harmless, {}});
    }
    check.pending_harmless = false;
  }
}

void classify(const ShellCommand& command, ShellCheck& check, bool past_wrapper_cap) {
  ClassifiedCommand c;
  c.command = &command;
  c.pending_function = std::move(check.pending_function);
  check.pending_function.reset();
  take_pending(command, check);

  // 1. Start.
  c.fed_outside = command.piped && check.passes_outside_paths;
  if (!command.piped) check.passes_outside_paths = false;
  c.previous_call_start = check.call_start;
  check.call_start = check.powershell && command.call_operator && !command.group_label && !command.piped;
  c.words = check.powershell ? shell_words_prepare(command.words) : command.words;

  // 2. Keywords, definitions, parameter blocks and assignments.
  if (shell_family_definitions(c, check)) return;

  // 3. The command name, and the program it names.
  const ShellWord& first = c.words.front();
  c.name = command_name_of(check, command, first);
  c.expanded_first = shell_word_expand(check, first.text);
  const unsigned frame_kinds = frame_name_kinds(c.name);
  c.slash_options = check.cmd_mode || (frame_kinds & kSlashOptionName);
  c.lower_args.reserve(c.words.size());
  for (std::size_t i = 1; i < c.words.size(); ++i) c.lower_args.push_back(unicode_lower(c.words[i].text));
  if (shell_variable_command(c, check) == VariableCommand::ended) return;
  judge_command_word(command, first, c.expanded_first, check);

  // 4. A call of a function the script defined.
  c.user_function = check.defined_functions.contains(c.name);

  // PowerShell calls of members and static methods that delete, and calls whose arguments
  // are only variables.
  if (shell_family_powershell_calls(c, check)) return;

  // 5. Dispatch on the name.
  if (frame_kinds & kFolderChanger) return change_folder(c, check);
  if (frame_kinds & kShellName) {
    if (check.shell_depth < kShellDepthLimit) return nested_shell(c, check);
    // Nested shells this deep are not followed; one that is given a script could run
    // anything, anywhere.
    if (shell_words_any_operand(arguments_of(c.words), c.name == "cmd") || command.here_doc || command.piped) {
      shell_check_mark_unknown(check);
    }
  }
  if ((frame_kinds & kWrapperName) && !past_wrapper_cap) return wrapper(c, check);
  if (frame_kinds & kEvaluatorName) return evaluation(c, check);
  if ((frame_kinds & kRemoteRunnerName) && shell_words_name_remote_session(arguments_of(c.words))) {
    check.verdict_flags.works_outside = true;
  }

  // 6. The family checks.
  shell_family_variable_commands(c, check);
  shell_family_system(c, check);
  shell_family_database(c, check);
  shell_family_uploads(c, check);
  shell_family_read(c, check);
  shell_family_installs(c, check);

  // 7. and 8. The argument walk and the deletion verdicts.
  c.deleting = shell_deletion_test(c);
  const bool outside = shell_family_argument_walk(c, check);
  shell_family_deletion_verdicts(c, check, outside);

  // 9. Closing steps.
  if (outside) {
    check.verdict_flags.works_outside = true;
    if (c.user_function && check.deletes_by_argument != DeletesByArgument::not_yet) {
      check.verdict_flags.deletes = true;
      check.verdict_flags.deletes_outside = true;
      if (check.deletes_by_argument == DeletesByArgument::recursive) check.verdict_flags.destroys_outside = true;
    }
  }
  if (c.user_function && check.variable_command && c.words.size() > 1 && check.shell_depth < kShellDepthLimit) {
    ++check.shell_depth;
    shell_command_classify_derived(derived_command(command, arguments_of(c.words)), check);
    --check.shell_depth;
  }
  bool passes = false;
  if (c.name == "echo" || c.name == "printf" || c.name == "write-output") {
    // A redirection target was judged by the walk; only what is printed is passed on.
    std::vector<ShellWord> printed;
    for (std::size_t i = 1; i < c.words.size(); ++i) {
      if (!c.words[i].redirect_target) printed.push_back(c.words[i]);
    }
    passes = shell_words_any_embedded_path_outside(check, printed);
  }
  check.passes_outside_paths = outside || passes || c.fed_outside;
}

}  // namespace

bool shell_name_takes_slash_options(std::string_view name) { return shell_name_in(kSlashOptionNames, name); }

void shell_command_classify(const ShellCommand& command, ShellCheck& check) { classify(command, check, false); }

void shell_command_classify_derived(const ShellCommand& command, ShellCheck& check) {
  shell_command_classify(command, check);
  check.strict_roots = false;
  if (command.group_label == "<(" && check.passes_outside_paths) check.verdict_flags.works_outside = true;
}

}  // namespace tv
