// The permission gate; see gate.h.
#include "engine/run/gate.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/base/files.h"
#include "engine/permit/choices.h"
#include "engine/permit/request_kinds.h"
#include "engine/permit/rule_match.h"
#include "engine/permit/rules_file.h"
#include "engine/permit/shell/parser.h"
#include "engine/run/env.h"
#include "engine/helper_sessions/request.h"
#include "engine/run/store.h"

namespace tv {

namespace {

bool gate_kind_in(const PermitKinds& kinds, PermitKind kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

// The mode in force for the project: its own choice, else the global mode.
PermitState gate_mode_of(Db& db, const std::string& project) {
  if (auto own = permit_project_mode_get(db, project)) return *own;
  return permit_mode_load(db);
}

Json gate_allow_answer() {
  Json a = Json::object();
  a["behavior"] = "allow";
  return a;
}

// Whether a rule list of the project covers the request.
std::optional<std::string> gate_rule_of(std::string_view behavior, std::string_view project, std::string_view tool,
                                        const Json& input, const PermitScope& scope) {
  auto rules = permit_rules_read(project);
  if (!rules) return std::nullopt;
  const ShellProject shell = permit_scope_shell(scope);
  for (const PermitRule& rule : *rules) {
    if (rule.behavior == behavior && permit_rule_matches(rule, tool, input, shell)) return rule.rule;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> permit_deny_rule(std::string_view project, std::string_view tool, const Json& input,
                                            const PermitScope& scope) {
  return gate_rule_of("deny", project, tool, input, scope);
}

bool permit_allow_rule_covers(std::string_view project, std::string_view tool, const Json& input,
                              const PermitScope& scope) {
  if (permit_request_protected_write(tool, input, scope)) return false;
  return gate_rule_of("allow", project, tool, input, scope).has_value();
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

void ask_parts_add(Json& ask, const CommandParts* parts, bool by_parts) {
  if (by_parts) {
    ask["by_parts"] = true;
    return;
  }
  if (!parts || parts->parts.empty()) return;
  Json list = Json::array();
  for (const CommandPart& p : parts->parts) {
    Json one = Json::object();
    one["text"] = p.text;
    one["group"] = permit_kind_text(p.kind);
    list.push_back(std::move(one));
  }
  ask["parts"] = std::move(list);
}

void grant_scope_text(Json& ask, std::string_view tool, const Json& input, const Similar* similar,
                      const std::optional<std::string>& reason, bool secret, bool by_session) {
  if (!reason) {
    Json session = Json::object();
    session["kind"] = "read_outside";
    ask["session"] = std::move(session);
  }
  if (by_session) ask["by_session"] = "read_outside";
  // Where keys are kept only this one request is offered: no rule for requests like it.
  if (reason && secret) {
    ask["similar"] = nullptr;
    ask["why_single"] = "secret";
    return;
  }
  if (similar || !reason || tool.empty()) return;
  std::string why = "shape";
  if (secret) {
    why = "secret";
  } else if (tool == "Bash" || tool == "PowerShell") {
    const Json& command = json_member(input, "command");
    const std::string text = command.is_string() ? command.get<std::string>() : std::string();
    const ShellDialect dialect = tool == "PowerShell" ? ShellDialect::powershell : ShellDialect::bash;
    if (shell_script_commands(text, dialect).size() >= 2) why = "several";
  }
  ask["why_single"] = why;
}

void permit_explain_start(RunHandle& run, int64_t run_id, const Json& request_id, std::string_view tool,
                          const Json& input, PermitKind kind, const PermitScope& scope) {
  if (run.explain) run.explain(run_id, request_id, tool, input, kind, scope);
}

Json permit_deny_by_rule_answer(std::string_view rule) {
  Json a = Json::object();
  a["behavior"] = "deny";
  a["message"] = "The owner has refused this and everything like it (rule: " + std::string(rule) +
                 "). Do not try to reach the same result another way. If the work cannot go on without it, say so "
                 "to the owner in the owner's language and stop.";
  return a;
}

Json permit_deny_stopping_answer() {
  Json a = Json::object();
  a["behavior"] = "deny";
  a["message"] = std::string(kStopAfterStepMessage);
  a["interrupt"] = true;
  return a;
}

GateDecision permission_request_judge(RunHandle& run, int64_t run_id, const PermitScope& run_scope,
                                      const Json& envelope, bool stop_after_step) {
  Db& db = run.db;
  const Json& request = json_member(envelope, "request");
  const Json& request_id = json_member(envelope, "request_id");
  const Json& tool_name = json_member(request, "tool_name");
  const std::string tool = tool_name.is_string() ? tool_name.get<std::string>() : std::string();
  const Json& input = json_member(request, "input");
  const std::string& project = run_scope.project_folder;

  // 3: the folders of this request, and the notes folder as it stands now.
  PermitScope scope = permit_extra_dirs(run_scope);
  scope.notes_folder = claude_notes_folder_open(db, run_id, project);

  // 4: questions for the owner herself are hers, whatever the rules say.
  GateDecision d;
  if (json_member(request, "requires_user_interaction") == true || tool == "AskUserQuestion" ||
      tool == "ExitPlanMode")
    return d;

  const PermitKind kind = permit_blocked_path(tool, input, request, scope);
  const PermitState mode = gate_mode_of(db, project);

  // 7: whether the notes folder is what makes the request inside.
  std::optional<std::pair<std::string, std::string>> notes;
  if (scope.notes_folder) {
    PermitScope without = scope;
    without.notes_folder.reset();
    if (permit_blocked_path(tool, input, request, without) != kind) notes = scope.notes_folder;
  }

  const std::optional<Json> helper = helper_request_parse(tool, input, project);
  const std::optional<CommandParts> parts = permit_command_parts(tool, input, scope, kind, mode.unasked);
  std::optional<Similar> similar = permit_request_paths(tool, input, kind, scope);
  if (!similar && parts && parts->shared) similar = parts->shared;
  const std::optional<std::string> deny = permit_deny_rule(project, tool, input, scope);
  // What the agent program itself marked as dangerous, and what touches the agent's or the
  // repository's controls or the engine's own data, is the person's to answer: no mode,
  // rule, grant or several-parts reading lets it through. Only her own yes to this very
  // request, given earlier in the session, still does.
  const std::optional<std::string> mark = permit_program_mark(request);
  const bool guarded = permit_request_guarded(tool, input, scope);
  const bool held = mark || guarded;
  const bool allow_rule =
      !held && kind != PermitKind::destructive && permit_allow_rule_covers(project, tool, input, scope);

  bool once = false;
  if (!helper && kind != PermitKind::destructive) {
    auto seen = run_event_seen(db, run_id, "allowed_once", request_shape_hash(tool, input));
    once = seen && *seen;
  }

  OutsideLook outside{std::string(), false};
  bool granted = false;
  if (!helper) {
    outside = permit_read_outside_text(tool, input, request, kind, scope);
    if (!outside.reason) {
      auto has = session_grant_has(db, run_id);
      granted = has && *has;
    }
  }
  const bool several = !held && parts && !helper && parts->several;
  const bool by_mode = !held && gate_kind_in(mode.unasked, kind);
  granted = granted && !held;
  const bool before = once || allow_rule;
  const bool unasked = !deny && (before || by_mode || several || granted);

  Json ask = Json::object();
  ask["request_id"] = request_id;
  ask["group"] = permit_kind_text(kind);
  ask["mode"] = permit_mode_text(mode.mode);
  ask["unasked"] = unasked;
  ask["similar"] = similar ? similar_to_json(*similar) : Json(nullptr);
  ask["refused_by"] = deny ? Json(*deny) : Json(nullptr);
  ask["allowed_before"] = before;
  ask_parts_add(ask, parts ? &*parts : nullptr, several && !before && !by_mode);
  if (!helper) {
    grant_scope_text(ask, tool, input, similar ? &*similar : nullptr, outside.reason, outside.secret,
                     granted && !(before || by_mode || several));
  }
  if (helper) ask["helper"] = *helper;
  if (notes) {
    Json n = Json::object();
    n["folder"] = notes->first;
    n["by"] = notes->second;
    ask["notes"] = std::move(n);
  }
  if (mark) ask["program_mark"] = *mark;
  if (guarded) ask["guarded"] = true;
  d.ask = std::move(ask);

  if (stop_after_step) {
    d.kind = GateDecision::Kind::answer_now;
    d.answer = permit_deny_stopping_answer();
    return d;
  }
  if (deny) {
    d.kind = GateDecision::Kind::answer_now;
    d.answer = permit_deny_by_rule_answer(*deny);
    return d;
  }
  if (unasked) {
    if (notes && !before && by_mode) {
      Json added = Json::object();
      added["what"] = "notes_read";
      added["name"] = notes->first;
      added["by"] = notes->second;
      (void)run_event_add_json(db, run_id, "studio_added", "studio-added-notes-" + std::to_string(run_id), added);
    }
    d.kind = GateDecision::Kind::answer_now;
    d.answer = gate_allow_answer();
    return d;
  }
  d.kind = GateDecision::Kind::ask_owner;
  if (!helper) permit_explain_start(run, run_id, request_id, tool, input, kind, scope);
  return d;
}

GateDecision permission_request_handle(RunHandle& run, int64_t run_id, const PermitScope& scope, const Json& request,
                                       bool stop_after_step) {
  (void)run_event_add_json(run.db, run_id, "ask", std::nullopt, request);
  return permission_request_judge(run, run_id, scope, request, stop_after_step);
}

void run_mark_waiting_input(RunHandle& run, int64_t run_id, const Json& ask) {
  (void)run_set_state(run.db, run_id, "waiting_input");
  (void)run_event_add_json(run.db, run_id, "ask_about", std::nullopt, ask);
  if (run.run_changed) run.run_changed(run_id);
}

void run_event_auto_answer(RunHandle& run, int64_t run_id, const Json& ask, const Json& answer) {
  Json body = ask;
  body["response"] = answer;
  (void)run_event_add_json(run.db, run_id, "auto_answer", std::nullopt, body);
}

}  // namespace tv
