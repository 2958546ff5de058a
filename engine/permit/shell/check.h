// The part of a shell check's state that the variable table, the word expansion and the
// unsure-word questions read and write. One check lives for the judgement of one command
// line on the caller's thread.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "engine/permit/shell/parser.h"
#include "engine/permit/shell/project.h"

namespace tv {

/// The state of one check.
struct ShellCheck {
  const ShellProject* project = nullptr;
  std::optional<std::string> current_folder;  // absent when a change of folder could not be followed
  bool powershell = false;
  bool cmd_mode = false;  // the command runs under cmd.exe rules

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
};

/// A fresh check: the current folder is the project folder, every table empty.
ShellCheck shell_check_new(const ShellProject& project, ShellDialect dialect);

}  // namespace tv
