// The project context a shell check and a rule match run against: the project folder and
// the further folders in which a path counts as inside. Built by the caller, only read here.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tv {

struct ShellProject {
  std::string project_folder;                // the check's current folder starts here
  std::vector<std::string> extra_folders;    // further folders the run may use
  std::vector<std::string> allowed_folders;  // folders in which a path counts as inside
  std::vector<std::string> shell_folders;    // folders inside for paths named by shell words
  std::vector<std::string> exact_folders;    // compared by equality, not containment
  std::optional<std::string> temp_folder;    // the temporary folder
  // A folder whose contents count as inside only when their real location lies in the
  // folder's real location.
  std::optional<std::string> linked_folder;
  // The engine's own data folder (its database, engine.json, the vault): no tool request
  // reads or writes there without the person, whatever the mode. Its attachments folder,
  // which runs are given to read, is not part of it.
  std::optional<std::string> data_folder;
};

}  // namespace tv
