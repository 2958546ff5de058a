// Helper sessions as the database keeps them: the `helpers` rows, what the studio saw of a
// helper's turn (`Seen`), and the look-ups the helper verbs, the permission check, the
// return of answers and the host's idle checks are built on. A helper belongs to its
// parent's session (program and session id), not to one run, so a parent continued in a
// new run keeps its helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/json.h"

namespace tv {

class Db;
struct AgentRun;

/// A helper session: a row of `helpers`.
struct Helper {
  int64_t id = 0;
  int64_t parent_run = 0;
  std::string parent_provider;
  std::string parent_native;
  std::string parent_name;
  std::optional<int64_t> child_run;
  std::string provider;
  std::string name;
  std::string model;
  std::string effort;
  std::string brief;
  std::string origin;
  std::string request;
  int64_t depth = 1;
  std::string state;
  bool waiting = false;
  std::string awaits;
  std::string result;
  std::string seen;
  bool kept = false;
  int64_t created_ms = 0;
  std::optional<int64_t> returned_ms;
};

/// The values of a new row.
struct NewHelper {
  int64_t parent_run = 0;
  std::string parent_provider;
  std::string parent_native;
  std::string parent_name;
  std::string provider;
  std::string name;
  std::string model;
  std::string effort;
  std::string brief;
  std::string origin;
  std::string request;
  int64_t depth = 1;
};

/// What the studio itself saw of one turn of a helper.
struct Seen {
  uint64_t tools = 0;
  uint64_t commands = 0;
  std::vector<std::string> files;
  bool operator==(const Seen&) const = default;
};

/// {"tools":…,"commands":…,"files":[…]}
Json seen_to_json(const Seen& seen);
/// A stored `Seen`; empty, unreadable or misshapen text gives the empty one.
Seen seen_from_json(std::string_view text);
/// Counts one tool call: every call a tool, Bash and PowerShell a command, the path of a
/// file tool (Edit, Write, MultiEdit, NotebookEdit) a changed file, each path once.
void seen_note_tool(Seen& seen, std::string_view tool, const Json& input);

/// The new helper's number.
Result<int64_t> helper_insert(Db& db, const NewHelper& helper, int64_t now_ms);
/// The helper works on the prompt `awaits` in `child_run`: waiting again, `working`.
Result<void> helper_set_child(Db& db, int64_t id, int64_t child_run, std::string_view awaits);
/// A returned turn: not waiting, its state, answer (as given), seen and kept, returned now.
Result<void> helper_finish(Db& db, int64_t id, std::string_view state, std::string_view result, const Seen& seen,
                           bool kept, int64_t now_ms);
/// Removes a helper whose opening failed; failures are ignored.
void helper_row_delete(Db& db, int64_t id);

/// The helper with that id; absent when there is none.
Result<std::optional<Helper>> helper_get(Db& db, int64_t id);
/// The newest helper whose child run is a run of the program with that session id; absent
/// for an empty session id.
Result<std::optional<Helper>> helper_of_child(Db& db, std::string_view program, std::string_view native_id);
/// The newest helper of which the run is the helper session (its child run, or a run of
/// the same session); absent for a run that is no helper.
Result<std::optional<Helper>> helper_of_run(Db& db, int64_t run_id);
/// Every helper of a parent session, by number; none for an empty session id.
Result<std::vector<Helper>> helpers_of_parent(Db& db, std::string_view provider, std::string_view native_id);
/// The helpers of a parent session that are waiting.
Result<int64_t> helpers_waiting_of_parent(Db& db, std::string_view provider, std::string_view native_id);
/// The helpers waiting, by number.
Result<std::vector<Helper>> helpers_waiting(Db& db);

/// The newest prompt of the run or of its session that the studio did not write itself.
Result<std::optional<std::string>> session_last_prompt(Db& db, std::string_view provider, std::string_view native_id,
                                                       int64_t run_id);
/// The title the person gave the run's session when it is not blank, else the run's name.
std::string run_session_title(Db& db, const AgentRun& run);

}  // namespace tv
