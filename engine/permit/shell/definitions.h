// Definitions, assignments and variable commands: the classifier records every function
// definition, parameter block, assignment and loop header it meets, so that later words are
// judged on real values; it drops the keywords in front of a command, and follows a command
// word taken from a variable. The variable tables are Part of the check (variables.h).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/permit/shell/families.h"

namespace tv {

/// The parts of an assignment: the variable's name and copies of the words behind the
/// operator at `operator_index` (none when the operator is the last word).
struct AssignmentParts {
  std::string name;
  std::vector<ShellWord> value_words;
};
AssignmentParts shell_assignment_parts(std::string_view name, std::span<const ShellWord> words,
                                       std::size_t operator_index);

/// Leading keywords, definitions, parameter blocks, assignments and loop headers. Removes
/// the words that are no part of the command that runs; true when nothing is left to run.
bool shell_family_definitions(ClassifiedCommand& c, ShellCheck& check);

/// Set-Variable and its kin, printf -v, getopts, the common parameters that name a variable.
void shell_family_variable_commands(const ClassifiedCommand& c, ShellCheck& check);

/// "read", "mapfile", "readarray": the variables they fill.
void shell_family_read(const ClassifiedCommand& c, ShellCheck& check);

/// What a Bash command word taken from a variable is.
enum class VariableCommand {
  none,          // not such a word: classify as usual
  goes_on,       // harmless or unknown variable: the command goes on as usual
  ended,         // a command line kept in the variable was classified in its place
};
/// Follows a Bash command word that begins with "$" (its expansion given): a harmless
/// variable sets `variable_command`, an unknown one `works_outside`, and a command line kept
/// in the variable is classified as a command of its own (at the depth cap, as the worst
/// unknown).
VariableCommand shell_variable_command(const ClassifiedCommand& c, ShellCheck& check);

}  // namespace tv
