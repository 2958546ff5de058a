// The command families of the classifier: what one simple command is, as the frame has
// worked it out, and the family checks that are recognised by name and a few argument
// words: system, disk and process commands, database wipes and forced pushes, uploads,
// installs. Each sets flags on the check and lets the command go on. Definitions and
// variables (definitions.h), the argument walk (walk.h) and deletions (deletions.h) are
// families of their own.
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
  std::string expanded_first;             // the command word, expanded
  std::vector<std::string> lower_args;    // the argument words, lower-cased
  bool slash_options = false;             // words beginning with "/" are options
  bool fed_outside = false;               // the pipe before it may carry outside paths
  bool user_function = false;             // a call of a function the script defined
  bool deleting = false;                  // a deleting command (rm, git clean, find -delete …)
  bool previous_call_start = false;       // the command before began with the call operator
  std::optional<std::string> pending_function;  // the function the command before defined
};

/// Disk, partition, boot, power, system-setting and process commands.
void shell_family_system(const ClassifiedCommand& c, ShellCheck& check);
/// Database-wiping words and forced pushes.
void shell_family_database(const ClassifiedCommand& c, ShellCheck& check);
/// Uploads and copies to other machines.
void shell_family_uploads(const ClassifiedCommand& c, ShellCheck& check);
/// Package installs and environment activation.
void shell_family_installs(const ClassifiedCommand& c, ShellCheck& check);

}  // namespace tv
