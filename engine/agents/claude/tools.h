// Tool tracking of a Claude Code run: follows each tool call from the assistant message
// that makes it to the `tool_result` that answers it. Two records come out of it: the
// changes the calls make to instruction files (rows of `instr_changes` and `instr_changed`
// events), and the session's todo list as the program keeps it through TodoWrite,
// TaskCreate and TaskUpdate (`todos` events).
//
// The driver keeps a `ClaudeToolsState` in its live record under the run lock, calls
// `claude_tools_said` / `claude_tools_result` under that lock, and hands what they return
// to `claude_tools_after` once the lock is released.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/agents/claude/stream.h"
#include "engine/base/json.h"
#include "engine/sessions/instr_changes.h"
#include "engine/store/db.h"

namespace tv {

/// One task of the session's todo list.
struct TodoEntry {
  std::string id;
  std::string subject;      // "#" and the id when the program gave no text
  std::string active_form;  // shown while in progress; may be empty
  std::string status;       // the program's word; "pending" for a new entry
  std::optional<std::string> prompt;  // the prompt current when made or last changed
  bool operator==(const TodoEntry&) const = default;
};

/// What the driver keeps between a tool call and its result. Guarded by the run lock.
struct ClaudeToolsState {
  struct InstrPending {
    std::string tool;
    std::vector<InstrSnapshot> snapshots;
  };
  struct TaskUse {
    std::string name;  // TaskCreate or TaskUpdate
    JsonPart input;
  };
  std::map<std::string, InstrPending> pending_instr;  // by tool-use id
  std::map<std::string, TaskUse> pending_tasks;       // by tool-use id; main agent only
  std::vector<TodoEntry> todos;                       // lives as long as the session
};

/// What a message leaves for after the run lock.
struct ClaudeToolsWork {
  std::vector<InstrChangeNote> changes;  // in order
  std::optional<JsonPart> todos;         // the array for a `todos` event
};

/// An assistant message (`said`), under the run lock: snapshots the instruction files each
/// tool use may write, keyed by its id; for the main agent's messages (the raw line's
/// `parent_tool_use_id` null or absent) notes TaskCreate/TaskUpdate uses and gives the
/// `todos` array of the last TodoWrite. Relative file paths are taken in `project_folder`,
/// shell commands run there. Never fails: a file that cannot be read counts as absent.
ClaudeToolsWork claude_tools_said(ClaudeToolsState& state, const ClaudeMessage::Said& said, const Json& raw,
                                  std::string_view project_folder, std::optional<std::string_view> config_folder);

/// A `tool_result`, under the run lock, after the busy tool use and the spend record were
/// told: takes the call's pending snapshots (as change notes of session `native_id` when
/// the result is no error) and applies a pending TaskCreate/TaskUpdate with the raw line's
/// `tool_use_result` to the todo list, giving the list as JSON when it changed.
ClaudeToolsWork claude_tools_result(ClaudeToolsState& state, const ClaudeMessage::ToolResult& result,
                                    const Json& raw, std::string_view native_id,
                                    const std::optional<std::string>& prompt);

/// After the run lock: stores each noted change (one at a time, each under the database
/// lock) and writes `instr_changed` for each row added or filled in; then writes the
/// `todos` event with `prompt`. A change or event that cannot be stored is dropped; the
/// following ones are still written.
void claude_tools_after(Db& db, int64_t run_id, const ClaudeToolsWork& work, const std::optional<std::string>& prompt);

/// A new session began in the run (a conversation reset): its todo list starts empty.
void claude_tools_new_session(ClaudeToolsState& state);

/// The task list the studio shows, as the `todos` event carries it: {content, activeForm,
/// status} for each entry of `owner` (both none counts as equal) and each entry not
/// completed; the completed entries of other owners are left out. The driver's owner is
/// the prompt current when an entry was made or last changed.
Json session_tasks_json(std::span<const TodoEntry> todos, const std::optional<std::string>& owner);

}  // namespace tv
