// The command classifier: judges one simple command into the check. It finds the program
// name, follows changes of folder, nested shells, wrapper commands and evaluated text, and
// hands every other command to the family checks (families.h) in a fixed order, then closes
// the command (outside mark, user functions, pipe marks).
#pragma once

#include "engine/permit/shell/check.h"
#include "engine/permit/shell/parser.h"

namespace tv {

/// Judges one simple command into the check: sets flags, notes paths, follows the current
/// folder and variables, and re-checks nested scripts through shell_destroy_check.
void shell_command_classify(const ShellCommand& command, ShellCheck& check);

/// Classifies a command that the classifier built itself from the words of another (the
/// command a wrapper runs, a user function's arguments), then clears `strict_roots` and
/// applies the process-substitution rule.
void shell_command_classify_derived(const ShellCommand& command, ShellCheck& check);

/// True for the programs whose options may be written "/x" (rd, del, taskkill, …).
bool shell_name_takes_slash_options(std::string_view name);

}  // namespace tv
