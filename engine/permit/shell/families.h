// The command families of the classifier: what one simple command is, as the frame has
// worked it out, and the family checks the frame calls in order. Each family sets flags
// on the check and lets the command go on; the deletion and argument-walk families also
// report whether the command touched a place outside the project.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/permit/shell/check.h"
#include "engine/permit/shell/parser.h"

namespace tv {

/// One command as the frame hands it to the families.
struct ClassifiedCommand {
  const ShellCommand* command = nullptr;  // the command as parsed
  std::vector<ShellWord> words;           // prepared words, the command word first
  std::string name;                       // the program name (lower case, bare)
  std::vector<std::string> lower_args;    // the argument words, lower-cased
  bool slash_options = false;             // words beginning with "/" are options
  bool fed_outside = false;               // the pipe before it may carry outside paths
  bool user_function = false;             // a call of a function the script defined
  std::optional<std::string> pending_function;  // the function the command before defined
};

/// Definitions, parameter blocks and assignments.
void shell_family_definitions(const ClassifiedCommand& c, ShellCheck& check);
/// Commands that set variables (set, export, read-like and PowerShell variable cmdlets).
void shell_family_variable_commands(const ClassifiedCommand& c, ShellCheck& check);
/// Disk, partition, boot, power, system-setting and process commands.
void shell_family_system(const ClassifiedCommand& c, ShellCheck& check);
/// Database-wiping words and forced pushes.
void shell_family_database(const ClassifiedCommand& c, ShellCheck& check);
/// Uploads and copies to other machines.
void shell_family_uploads(const ClassifiedCommand& c, ShellCheck& check);
/// "read", "mapfile", "readarray".
void shell_family_read(const ClassifiedCommand& c, ShellCheck& check);
/// Package installs and environment activation.
void shell_family_installs(const ClassifiedCommand& c, ShellCheck& check);
/// The deletion test; true when a deletion touched a place outside or of unknown value.
bool shell_family_deletion_test(const ClassifiedCommand& c, ShellCheck& check);
/// The argument walk; true when an argument names a place outside or of unknown value.
bool shell_family_argument_walk(const ClassifiedCommand& c, ShellCheck& check);
/// The deletion verdicts, given the walk's outside mark.
void shell_family_deletion_verdicts(const ClassifiedCommand& c, ShellCheck& check, bool outside);

}  // namespace tv
