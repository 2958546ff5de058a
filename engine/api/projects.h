// Commands about projects: the project list and the database counts, adding a folder as a
// project, naming, pinning, hiding and archiving projects one by one or in bulk, tidying
// idle ones away, and the folder picker's listing and new folders. The command dispatcher
// offers every name here first; a change the project list shows is announced with
// `sessions-changed`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/dispatch.h"
#include "engine/base/error.h"

namespace tv {

class Db;

/// The records of the project commands.
std::span<const Operation> api_projects_operations();
/// Answers the project commands; not mine for every other name.
ApiOutcome api_projects_dispatch(const EngineContext& ctx, std::string_view name, const Json& args);

/// A project as the interface's list shows it, with its sessions' counts and states.
struct ProjectOverview {
  int64_t id = 0;
  std::string name;
  std::string description;
  std::string path;
  std::string kind;
  bool hidden = false;
  int64_t priority = 0;
  int64_t account_id = 0;
  bool added = false;
  bool pinned = false;
  /// Counted sessions not archived; counted means not automated, or a shown program run's.
  int64_t sessions = 0;
  int64_t automated_sessions = 0;
  int64_t working = 0;
  int64_t needs_owner = 0;
  int64_t waiting_permission = 0;
  int64_t finished_unseen = 0;
  /// The `last_activity` of the counted session whose log changed last.
  std::optional<std::string> last_activity;
  /// The newest `file_mtime` of the counted sessions (archived ones too); 0 without any.
  int64_t newest_session_ms = 0;
};

/// The project list at time now_ms, newest session first (ties keep the table's order).
/// Hidden projects only when asked for; projects never added and without counted sessions
/// never. Fails with the database's error.
Result<std::vector<ProjectOverview>> projects_overview(Db& db, bool include_hidden, int64_t now_ms);

}  // namespace tv
