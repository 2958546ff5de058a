// The folders a run's tool requests are judged against: the project, the folders its own
// settings add, the program's read-only folders, the usual tool folders, the per-user
// temporary folder and the engine's data folder (guarded from every request).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/permit/shell/project.h"

namespace tv {

/// The folders a run's tool requests are judged against.
struct PermitScope {
  std::string project_folder;
  std::vector<std::string> extra_folders;
  std::vector<std::string> read_only_folders;
  std::vector<std::string> tool_folders;
  std::vector<std::string> exact_paths;
  std::optional<std::string> temp_folder;
  /// The engine's data folder, guarded from every tool request.
  std::optional<std::string> data_folder;
  /// The notes folder and the word that says why it may be read; set per request.
  std::optional<std::pair<std::string, std::string>> notes_folder;
};

/// The scope at the start of a run: the project folder; the program's own skills,
/// plugins, agents, commands, rules, output-styles and CLAUDE.md read-only when a home
/// folder is given; the usual tool folders; the per-user temporary folder. Nothing is
/// checked on disk.
PermitScope permit_scope_new(const std::string& project_folder, const std::optional<std::string>& home_folder);

/// The scope as the shell analysis reads it.
ShellProject permit_scope_shell(const PermitScope& scope);

/// The temporary folder of runs: this user's scratch folder (mode 0700, owner checked);
/// absent when it cannot be had.
std::optional<std::string> run_temp_folder();

}  // namespace tv
