// The shell check: the entry of the shell analysis. A command text is cut into simple
// commands and each is judged by the classifier into one ShellCheck, whose flags and noted
// outside paths become the ShellVerdict. One check lives for the judgement of one command
// line on the caller's thread; nothing here runs a command or touches the database, so the
// hook program carries the same code.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/permit/shell/flags.h"
#include "engine/permit/shell/parser.h"
#include "engine/permit/shell/project.h"

namespace tv {

/// Nested shells, wrappers and re-checks are followed while `shell_depth` is below this.
inline constexpr int kShellDepthLimit = 4;

/// Texts are re-checked (evaluated text, nested shells, substitutions) this many levels deep
/// at most; a text beyond is judged as the worst unknown instead of being read, so no input
/// can exhaust the stack.
inline constexpr int kShellWalkLimit = 16;

/// Command substitutions inside substitutions are evaluated this many levels deep; a deeper
/// one keeps the unknown marker "$()".
inline constexpr int kShellSubstitutionLimit = 8;

/// What a deletion of a user function's arguments did: nothing yet, or plain or recursive.
enum class DeletesByArgument { not_yet, plain, recursive };

/// One top-level command of a check in records mode, with the kind of that command alone.
struct ShellCommandRecord {
  ShellCommand command;
  PermitKind kind = PermitKind::command_inside;
};

/// The result of a check: the outside paths the text touches, in the order noted, and
/// the seven flags.
struct ShellVerdict {
  std::vector<std::string> noted_paths;
  ShellFlags flags;
  bool unreadable = false;  // some part could not be read (too deep, too large): the worst unknown
};

/// The state of one check.
struct ShellCheck {
  ShellFlags verdict_flags;
  const ShellProject* project = nullptr;
  std::optional<std::string> current_folder;  // absent when a change of folder could not be followed
  std::optional<std::vector<ShellCommandRecord>> command_records;  // present in records mode

  // The variable table: exactly known values, names whose value cannot be known (they stay
  // unknown for the rest of the check), and names known only to be harmless.
  std::unordered_map<std::string, std::string> known_values;
  std::unordered_set<std::string> unknown_names;
  std::unordered_set<std::string> harmless_names;
  // Names that the classifier fills: assigned a process listing, assigned from a command that
  // starts a process, and standing for the script's arguments.
  std::unordered_set<std::string> process_list_names;
  std::unordered_set<std::string> started_process_names;
  std::unordered_set<std::string> argument_names;
  std::unordered_set<std::string> defined_functions;  // functions the script defines

  std::vector<std::string> noted_paths;  // outside paths, in the order noted
  bool unreadable = false;               // shell_check_mark_unknown was called

  int shell_depth = 0;         // nested shells, wrappers and re-checks being followed
  int walk_depth = 0;          // shell_destroy_check calls running one inside the other
  // Command substitutions being evaluated one inside the other; counted while a value is
  // only read, hence mutable.
  mutable int substitution_depth = 0;

  bool powershell = false;
  bool cmd_mode = false;         // the command runs under cmd.exe rules
  bool expression_call = false;  // the PowerShell text calls the result of an expression
  bool outside_before = false;   // works_outside before the current top-level command (records mode)
  // How the current command's output is used: 2 feeds no pipe, 1 feeds only filters, 0
  // feeds something else.
  int pipe_state = 2;
  bool strict_roots = false;  // judge rooted words as paths, not as option-like words

  // Kept by the classifier for itself.
  bool passes_outside_paths = false;  // the previous pipeline stage may name outside places
  bool local_environment = false;     // a Python environment inside the project was activated
  bool variable_command = false;      // a command name came from a harmless variable
  bool call_start = false;            // the command starts with the PowerShell call operator
  bool outside_script_ran = false;    // a nested shell ran a script outside or of unknown name
  DeletesByArgument deletes_by_argument = DeletesByArgument::not_yet;
  std::optional<std::string> pending_function;  // the function the command before defined
  std::optional<std::string> pending_variable;  // given the harmless value by the next command
  bool pending_harmless = false;

  // Whether the current folder lies in the project, asked by nearly every command: kept for
  // the folder it was last worked out for.
  mutable std::string inside_memo_folder;
  mutable bool inside_memo = false;
  mutable bool inside_memo_set = false;
};

/// The check's current folder is known and lies in the project (path_inside_project).
bool shell_current_folder_inside(const ShellCheck& check);

/// A fresh check: the current folder is the project folder, every flag false and every
/// table empty. The check keeps a pointer to `project`, which must outlive it.
ShellCheck shell_check_new(const ShellProject& project, ShellDialect dialect);

/// The outside paths and the seven flags of a command text in the project.
ShellVerdict shell_command_findings(std::string_view text, const ShellProject& project, ShellDialect dialect);

/// True when the text holds a "." or "&" followed, after optional white space, by "(".
bool shell_text_calls_expression(std::string_view text);

/// Judges every simple command of the text into the check. Re-entered for nested shells and
/// evaluated text; beyond kShellWalkLimit levels the text is judged as the worst unknown.
void shell_destroy_check(std::string_view text, ShellCheck& check);

/// The PowerShell text with every random-name expression ([guid]::NewGuid(),
/// [IO.Path]::GetRandomFileName() and their forms) replaced by the word 'a-word'.
std::string shell_random_names_replace(std::string_view text);

/// True when, as a later stage of a pipeline, the command only filters or reorders the
/// text it receives.
bool shell_stage_is_filter(std::span<const ShellWord> words);

/// Sets the flags of a command that cannot be read (nested too deep, or beyond the
/// check's own caps): it may work and delete anywhere. The check remembers it, so that
/// a caller that stops only destruction (the Guard) can refuse what could not be read.
void shell_check_mark_unknown(ShellCheck& check);

}  // namespace tv
