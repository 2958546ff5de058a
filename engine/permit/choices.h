// Project permission choices: a project's own mode, custom kinds and acceptance, which
// replace the global choice for every run in that folder. All projects' choices live in
// the one setting "permit.projects", a map from the folder's path key to its choice.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/clock.h"
#include "engine/base/error.h"
#include "engine/permit/kinds.h"

namespace tv {

class Db;

/// One project's choice as stored.
struct ProjectChoice {
  PermitMode mode = PermitMode::safe;
  PermitKinds custom;
  std::optional<Accepted> accepted;
  bool operator==(const ProjectChoice&) const = default;
};

/// Path key of the project folder -> its choice, in byte order of the keys.
using ProjectChoices = std::map<std::string, ProjectChoice>;

/// The unasked kinds of a project's mode: as for the global mode, except that a project
/// in the full mode leaves out delete_outside, destructive and install.
PermitKinds permit_project_allowed_kinds(PermitMode mode, const PermitKinds& custom);

/// The stored map. Never fails: anything unreadable gives an empty map.
ProjectChoices permit_projects_load(Db& db);

/// The map read from a stored text; none when the text cannot be read as a whole.
std::optional<ProjectChoices> permit_projects_parse(std::string_view text);
/// The map as the compact text that is stored ("{}" when empty).
std::string permit_projects_text(const ProjectChoices& choices);

/// The state of the project in `folder`; none when it has no choice of its own.
std::optional<PermitState> permit_project_mode_get(Db& db, std::string_view folder);

/// Sets the project's choice (mode given) or clears it (mode none), then gives its state
/// (none after clearing). A change is refused, and nothing written, when the stored map
/// cannot be read; otherwise it fails only with the database error.
Result<std::optional<PermitState>> permit_project_mode(Db& db, std::string_view folder,
                                                       std::optional<PermitMode> mode,
                                                       const std::optional<PermitKinds>& custom,
                                                       int64_t at_ms = now_ms());

}  // namespace tv
