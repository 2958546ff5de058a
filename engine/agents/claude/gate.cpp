// Permission checks of Claude Code tool requests; see claude_gate.h.
#include "engine/agents/claude/gate.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "engine/base/files.h"
#include "engine/base/path_text.h"
#include "engine/permit/choices.h"
#include "engine/permit/rule_match.h"
#include "engine/permit/rules_file.h"
#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/protected.h"
#include "engine/permit/shell/words.h"
#include "engine/run/brief.h"
#include "engine/run/env.h"
#include "engine/run/store.h"

namespace tv {

namespace {

// The path of a file tool: `file_path`, then `path`, then `notebook_path`.
std::optional<std::string> input_path(const Json& input) {
  for (std::string_view key : {"file_path", "path", "notebook_path"}) {
    const Json& v = json_member(input, key);
    if (v.is_string()) return v.get<std::string>();
  }
  return std::nullopt;
}

bool one_of(std::string_view tool, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), tool) != names.end();
}

// Whether a path the program reported as blocked lies outside the project.
bool blocked_outside(const Json& request, const ShellProject& project) {
  const Json& blocked = json_member(request, "blocked_path");
  const std::optional<std::string> path =
      blocked.is_string() ? shell_arg_to_path(blocked.get<std::string>(), project.project_folder) : std::nullopt;
  const bool in_project = path && path_is_inside(path_key(*path), project.project_folder);
  if (json_member(request, "decision_reason_type") == "workingDir") {
    // Outside, unless the path lies in an extra folder and not in the project itself.
    return !(path && !in_project && path_inside_project(project, *path));
  }
  return path && !path_inside_project(project, *path);
}

// Whether the file tool's path is inside for reading or for editing.
bool path_inside_for(const Json& input, const ShellProject& project, bool outside_mark, bool reading) {
  const std::optional<std::string> written = input_path(input);
  if (!written) return !outside_mark;
  const std::optional<std::string> path = shell_arg_to_path(*written, project.project_folder);
  if (!path) return false;
  if (!outside_mark && path_is_inside(path_key(*path), project.project_folder)) return true;
  if (path_inside_project(project, *path)) return true;
  return reading && path_inside_allowed(project, *path);
}

}  // namespace

PermitKind permit_request_kind(std::string_view tool, const Json& input, const Json& request,
                               const PermitScope& scope) {
  const ShellProject project = permit_scope_shell(scope);
  const bool outside = blocked_outside(request, project);
  if (one_of(tool, {"LS", "Read", "Glob", "Grep", "NotebookRead"}))
    return path_inside_for(input, project, outside, true) ? PermitKind::read_inside : PermitKind::read_outside;
  // Writing the agent program's own control files counts as work outside the project.
  if (one_of(tool, {"Edit", "Write", "MultiEdit", "NotebookEdit"})) {
    const bool inside = path_inside_for(input, project, outside, false) &&
                        !permit_request_protected_write(tool, input, project);
    return inside ? PermitKind::edit_inside : PermitKind::edit_outside;
  }
  if (one_of(tool, {"Bash", "PowerShell"})) {
    const Json& command = json_member(input, "command");
    PermitKind kind = shell_permit_kind(tool, command.is_string() ? command.get<std::string>() : "", project);
    const bool raised = outside || ((kind == PermitKind::command_inside || kind == PermitKind::delete_inside) &&
                                    permit_request_protected_write(tool, input, project));
    if (raised && kind == PermitKind::command_inside) kind = PermitKind::command_outside;
    if (raised && kind == PermitKind::delete_inside) kind = PermitKind::delete_outside;
    return kind;
  }
  if (one_of(tool, {"Task", "Agent"})) return PermitKind::command_inside;
  if (one_of(tool, {"TaskGet", "TaskList", "TaskCreate", "TaskUpdate", "TodoWrite"})) return PermitKind::read_inside;
  if (one_of(tool, {"WebFetch", "WebSearch"})) return PermitKind::web;
  if (tool.starts_with("mcp__")) return PermitKind::extension;
  return PermitKind::other;
}

std::optional<std::string> permit_rule_refusal(std::string_view project, std::string_view tool, const Json& input,
                                               const PermitScope& scope) {
  auto rules = permit_rules_read(project);
  if (!rules) return std::nullopt;
  const ShellProject shell = permit_scope_shell(scope);
  for (const PermitRule& rule : *rules) {
    if (rule.behavior == "deny" && permit_rule_matches(rule, tool, input, shell)) return rule.rule;
  }
  return std::nullopt;
}

std::string request_shape_hash(std::string_view tool, const Json& input) {
  Json copy = input;
  if (copy.is_object()) copy.erase("description");
  std::string bytes(tool);
  bytes.push_back('\0');
  bytes += json_dump(copy);
  // SHA-256, not a short hash an agent could collide on purpose; the key keeps its
  // 16 hexadecimal digits.
  return "allowed-" + sha256_hex(bytes).substr(0, 16);
}

GateFacts claude_gate_facts(Db& db, int64_t run_id, const PermitScope& scope, std::string_view tool,
                            const Json& input, const Json& request) {
  GateFacts f;
  f.extra_dirs = scope.extra_folders;
  f.kind = permit_request_kind(tool, input, request, scope);
  if (auto own = permit_project_mode_get(db, scope.project_folder)) {
    f.mode = *own;
  } else {
    f.mode = permit_mode_load(db);
  }
  f.refused_by = permit_rule_refusal(scope.project_folder, tool, input, scope);
  if (f.kind != PermitKind::destructive) {
    auto seen = run_event_seen(db, run_id, "allowed_once", request_shape_hash(tool, input));
    f.allowed_before = seen && *seen;
  }
  if (f.kind == PermitKind::read_outside) {
    auto granted = session_grant_has(db, run_id);
    f.granted = granted && *granted;
  }
  return f;
}

GateAnswer claude_gate_decide(const GateFacts& f) {
  if (f.refused_by) return GateAnswer::deny_by_rule;
  if (std::find(f.mode.unasked.begin(), f.mode.unasked.end(), f.kind) != f.mode.unasked.end())
    return GateAnswer::allow;
  if (f.allowed_before || f.shell_unasked || f.granted) return GateAnswer::allow;
  return GateAnswer::ask;
}

Json claude_gate_body(const Json& request_id, const GateFacts& f, GateAnswer answer) {
  Json body = Json::object();
  body["request_id"] = request_id;
  body["group"] = permit_kind_text(f.kind);
  body["mode"] = permit_mode_text(f.mode.mode);
  body["unasked"] = answer == GateAnswer::allow;
  body["similar"] = nullptr;
  body["refused_by"] = f.refused_by ? Json(*f.refused_by) : Json(nullptr);
  body["allowed_before"] = f.allowed_before;
  // A plain read outside the project may be allowed until the session ends.
  Json session = nullptr;
  if (f.kind == PermitKind::read_outside) {
    session = Json::object();
    session["kind"] = "read_outside";
  }
  body["session"] = std::move(session);
  return body;
}

Json claude_allow_answer(const Json& input) {
  Json a = Json::object();
  a["behavior"] = "allow";
  a["updatedInput"] = input;
  return a;
}

Json claude_deny_by_rule_answer(std::string_view rule) {
  Json a = Json::object();
  a["behavior"] = "deny";
  a["message"] = "The owner has refused this and everything like it (rule: " + std::string(rule) +
                 "). Do not try to reach the same result another way. If the work cannot go on without it, say so "
                 "to the owner in the owner's language and stop.";
  return a;
}

Json claude_deny_stopping_answer() {
  Json a = Json::object();
  a["behavior"] = "deny";
  a["message"] =
      "The owner asked this session to stop after the step that was running, so this was not run. Do not start "
      "anything else and do not try another way. The turn ends here.";
  return a;
}

}  // namespace tv
