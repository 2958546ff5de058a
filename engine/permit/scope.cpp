// The folders a run's tool requests are judged against; see scope.h.
#include "engine/permit/scope.h"

#include <string_view>

#include "engine/base/files.h"
#include "platform/folders.h"

namespace tv {

std::optional<std::string> run_temp_folder() {
  auto dir = scratch_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

PermitScope permit_scope_new(const std::string& project_folder, const std::optional<std::string>& home_folder) {
  PermitScope scope;
  scope.project_folder = project_folder;
  if (home_folder) {
    for (std::string_view sub : {"skills", "plugins", "agents", "commands", "rules", "output-styles", "CLAUDE.md"}) {
      scope.read_only_folders.push_back(*home_folder + "/" + std::string(sub));
    }
  }
  scope.tool_folders = {"C:/Program Files",
                        "C:/Program Files (x86)",
                        "/usr",
                        "/bin",
                        "/mingw64",
                        "/opt/homebrew",
                        "/sbin",
                        "/Applications/Xcode.app",
                        "/Applications/Xcode-beta.app",
                        "/Library/Developer/CommandLineTools",
                        "/System/Library"};
  if (auto home = platform::home_dir()) {
    for (std::string_view sub : {".cargo", ".rustup", ".nvm", ".pyenv", ".bun", ".deno", "scoop", "go",
                                 "AppData/Roaming/npm", "AppData/Local/Programs", "AppData/Local/pnpm"}) {
      scope.tool_folders.push_back(*home + "/" + std::string(sub));
    }
  }
  // The per-user scratch folder, not the shared /tmp: what other users (or their
  // programs) put into /tmp must not count as the run's own.
  scope.temp_folder = run_temp_folder();
  return scope;
}

ShellProject permit_scope_shell(const PermitScope& scope) {
  ShellProject p;
  p.project_folder = scope.project_folder;
  p.extra_folders = scope.extra_folders;
  p.allowed_folders = scope.read_only_folders;
  p.shell_folders = scope.tool_folders;
  p.exact_folders = scope.exact_paths;
  p.temp_folder = scope.temp_folder;
  p.data_folder = scope.data_folder;
  if (scope.notes_folder) p.linked_folder = scope.notes_folder->first;
  return p;
}

}  // namespace tv
