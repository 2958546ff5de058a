// Tool tracking of a Claude Code run; see claude_tools.h.
#include "engine/agents/claude/tools.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/permit/shell/written.h"
#include "engine/run/store.h"

namespace tv {
namespace {

std::optional<std::string> text_if_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

bool is_absolute(std::string_view path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
}

// The files a tool use may write, by the tool's name.
std::vector<std::string> written_paths(const ToolUse& use, std::string_view project_folder) {
  const Json& input = use.input.get();
  if (use.name == "Edit" || use.name == "Write" || use.name == "MultiEdit" || use.name == "NotebookEdit") {
    std::optional<std::string> path = text_if_string(json_member(input, "file_path"));
    if (!path) path = text_if_string(json_member(input, "notebook_path"));
    if (!path || path->empty()) return {};
    // The program names absolute paths; a relative one would otherwise be read in the
    // engine's own folder.
    if (!is_absolute(*path)) return {std::string(project_folder) + "/" + *path};
    return {*path};
  }
  if (use.name == "Bash" || use.name == "PowerShell") {
    std::optional<std::string> command = text_if_string(json_member(input, "command"));
    if (!command) return {};
    return shell_written_paths(*command, use.name == "PowerShell", project_folder);
  }
  return {};
}

TodoEntry* entry_of(std::vector<TodoEntry>& todos, std::string_view id) {
  auto it = std::find_if(todos.begin(), todos.end(), [&](const TodoEntry& e) { return e.id == id; });
  return it == todos.end() ? nullptr : &*it;
}

void task_create(std::vector<TodoEntry>& todos, const Json& input, const Json& result,
                 const std::optional<std::string>& prompt) {
  const Json& task = json_member(result, "task");
  std::optional<std::string> id = text_if_string(json_member(task, "id"));
  if (!id) return;
  std::erase_if(todos, [&](const TodoEntry& e) { return e.id == *id; });
  TodoEntry entry;
  entry.id = *id;
  std::optional<std::string> subject = text_if_string(json_member(input, "subject"));
  if (!subject) subject = text_if_string(json_member(task, "subject"));
  entry.subject = subject ? *subject : "#" + *id;
  entry.active_form = text_if_string(json_member(input, "activeForm")).value_or("");
  entry.status = "pending";
  entry.prompt = prompt;
  todos.push_back(std::move(entry));
}

void task_update(std::vector<TodoEntry>& todos, const Json& input, const Json& result,
                 const std::optional<std::string>& prompt) {
  if (const Json& success = json_member(result, "success"); success.is_boolean() && !success.get<bool>()) return;
  std::optional<std::string> id = text_if_string(json_member(input, "taskId"));
  if (!id) id = text_if_string(json_member(result, "taskId"));
  if (!id) return;
  std::optional<std::string> status = text_if_string(json_member(input, "status"));
  if (!status) status = text_if_string(json_member(json_member(result, "statusChange"), "to"));
  if (status == "deleted") {
    std::erase_if(todos, [&](const TodoEntry& e) { return e.id == *id; });
    return;
  }
  TodoEntry* entry = entry_of(todos, *id);
  if (!entry) {
    TodoEntry added;
    added.id = *id;
    added.subject = "#" + *id;
    added.status = "pending";
    todos.push_back(std::move(added));
    entry = &todos.back();
  }
  if (status) entry->status = *status;
  if (auto subject = text_if_string(json_member(input, "subject"))) entry->subject = *subject;
  if (auto active = text_if_string(json_member(input, "activeForm"))) entry->active_form = *active;
  entry->prompt = prompt;
}

}  // namespace

ClaudeToolsWork claude_tools_said(ClaudeToolsState& state, const ClaudeMessage::Said& said, const Json& raw,
                                  std::string_view project_folder, std::optional<std::string_view> config_folder) {
  ClaudeToolsWork work;
  const bool main_agent = json_member(raw, "parent_tool_use_id").is_null();
  for (const ToolUse& use : said.tool_uses) {
    std::vector<std::string> paths = written_paths(use, project_folder);
    std::vector<InstrSnapshot> snapshots = instr_files_touched(paths, config_folder);
    if (!snapshots.empty()) state.pending_instr[use.id] = {use.name, std::move(snapshots)};
    if (!main_agent) continue;
    if (use.name == "TodoWrite") {
      const Json& todos = json_member(use.input.get(), "todos");
      if (todos.is_array()) work.todos = JsonPart(use.input, todos);
    } else if (use.name == "TaskCreate" || use.name == "TaskUpdate") {
      state.pending_tasks[use.id] = {use.name, use.input};
    }
  }
  return work;
}

ClaudeToolsWork claude_tools_result(ClaudeToolsState& state, const ClaudeMessage::ToolResult& result,
                                    const Json& raw, std::string_view native_id,
                                    const std::optional<std::string>& prompt) {
  ClaudeToolsWork work;
  const std::string& id = result.tool_use_id;
  if (auto it = state.pending_instr.find(id); it != state.pending_instr.end()) {
    if (!result.is_error) {
      for (InstrSnapshot& snap : it->second.snapshots) {
        work.changes.push_back({std::move(snap), std::string(native_id), id, it->second.tool});
      }
    }
    state.pending_instr.erase(it);
  }
  if (auto it = state.pending_tasks.find(id); it != state.pending_tasks.end()) {
    const ClaudeToolsState::TaskUse use = std::move(it->second);
    state.pending_tasks.erase(it);
    const Json& outcome = json_member(raw, "tool_use_result");
    const std::vector<TodoEntry> before = state.todos;
    if (use.name == "TaskCreate") {
      task_create(state.todos, use.input.get(), outcome, prompt);
    } else {
      task_update(state.todos, use.input.get(), outcome, prompt);
    }
    if (state.todos != before) work.todos = JsonPart(session_tasks_json(state.todos, prompt));
  }
  return work;
}

void claude_tools_after(Db& db, int64_t run_id, const ClaudeToolsWork& work, const std::optional<std::string>& prompt) {
  for (const InstrChangeNote& note : work.changes) {
    auto stored = instr_change_note_store(db, note, now_utc_text());
    if (!stored || !*stored) continue;
    Json body = Json::object();
    body["path"] = note.snapshot.path;
    body["tool"] = note.tool;
    run_event_note(db, run_id, "instr_changed", std::nullopt, body);
  }
  if (work.todos) {
    Json body = Json::object();
    body["prompt"] = prompt ? Json(*prompt) : Json(nullptr);
    body["todos"] = work.todos->get();
    run_event_note(db, run_id, "todos", std::nullopt, body);
  }
}

void claude_tools_new_session(ClaudeToolsState& state) { state.todos.clear(); }

Json session_tasks_json(std::span<const TodoEntry> todos, const std::optional<std::string>& owner) {
  Json out = Json::array();
  for (const TodoEntry& e : todos) {
    if (e.prompt != owner && e.status == "completed") continue;
    Json item = Json::object();
    item["content"] = e.subject;
    item["activeForm"] = e.active_form;
    item["status"] = e.status;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace tv
