// The permission gate's verdict on one tool request; see verdict.h.
#include "engine/permit/verdict.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "engine/base/files.h"
#include "engine/permit/request_kinds.h"
#include "engine/permit/rule_match.h"
#include "engine/permit/shell/parser.h"
#include "engine/permit/shell/protected.h"
#include "engine/permit/similar.h"

namespace tv {

namespace {

bool verdict_kind_in(const PermitKinds& kinds, PermitKind kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

Json verdict_allow_answer() {
  Json a = Json::object();
  a["behavior"] = "allow";
  return a;
}

}  // namespace

std::optional<std::string> permit_rule_covering(std::string_view behavior, const std::vector<PermitRule>& rules,
                                                std::string_view tool, const Json& input, const PermitScope& scope) {
  const ShellProject shell = permit_scope_shell(scope);
  for (const PermitRule& rule : rules) {
    if (rule.behavior == behavior && permit_rule_matches(rule, tool, input, shell)) return rule.rule;
  }
  return std::nullopt;
}

std::optional<std::string> permit_deny_rule(std::string_view project, std::string_view tool, const Json& input,
                                            const PermitScope& scope) {
  return permit_rule_covering("deny", permit_rules_or_none(project), tool, input, scope);
}

bool permit_allow_rule_covers(std::string_view project, std::string_view tool, const Json& input,
                              const PermitScope& scope) {
  return permit_allow_rule_covers(permit_rules_or_none(project), tool, input, scope);
}

bool permit_allow_rule_covers(const std::vector<PermitRule>& rules, std::string_view tool, const Json& input,
                              const PermitScope& scope) {
  if (permit_request_protected_write(tool, input, scope)) return false;
  return permit_rule_covering("allow", rules, tool, input, scope).has_value();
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
  } else if (permit_shell_tool(tool)) {
    const Json& command = json_member(input, "command");
    const std::string text = command.is_string() ? command.get<std::string>() : std::string();
    if (shell_script_commands(text, permit_shell_dialect(tool)).size() >= 2) why = "several";
  }
  ask["why_single"] = why;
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


Verdict permit_verdict(const VerdictInput& in) {
  const Json& request = in.request;
  const Json& tool_name = json_member(request, "tool_name");
  const std::string tool = tool_name.is_string() ? tool_name.get<std::string>() : std::string();
  const Json& input = json_member(request, "input");
  const std::optional<Json>& helper = in.helper;
  const PermitState& mode = in.mode;

  // The folders of this request.
  Verdict v;
  v.scope = permit_extra_dirs(in.scope, in.rules);
  const PermitScope& scope = v.scope;

  // Questions for the owner herself are hers, whatever the rules say.
  if (json_member(request, "requires_user_interaction") == true || tool == "AskUserQuestion" ||
      tool == "ExitPlanMode")
    return v;

  const PermitKind kind = permit_blocked_path(tool, input, request, scope);
  v.kind = kind;

  // Whether the notes folder is what makes the request inside.
  std::optional<std::pair<std::string, std::string>> notes;
  if (scope.notes_folder) {
    PermitScope without = scope;
    without.notes_folder.reset();
    if (permit_blocked_path(tool, input, request, without) != kind) notes = scope.notes_folder;
  }

  const std::optional<CommandParts> parts = permit_command_parts(tool, input, scope, kind, mode.unasked, in.rules);
  std::optional<Similar> similar = permit_request_paths(tool, input, kind, scope);
  if (!similar && parts && parts->shared) similar = parts->shared;
  const std::optional<std::string> deny = permit_rule_covering("deny", in.rules, tool, input, scope);
  // What the agent program itself marked as dangerous, and what touches the agent's or the
  // repository's controls or the engine's own data, is the person's to answer: no mode,
  // rule, grant or several-parts reading lets it through. Only her own yes to this very
  // request, given earlier in the session, still does.
  const std::optional<std::string> mark = permit_program_mark(request);
  const bool guarded = permit_request_guarded(tool, input, scope);
  const bool held = mark || guarded;
  const bool allow_rule =
      !held && kind != PermitKind::destructive && permit_allow_rule_covers(in.rules, tool, input, scope);
  // A destruction is asked every time, whatever was said before.
  const bool once = !helper && kind != PermitKind::destructive && in.allowed_once;

  OutsideLook outside{std::string(), false};
  bool granted = false;
  if (!helper) {
    outside = permit_read_outside_text(tool, input, request, kind, scope);
    granted = !outside.reason && in.read_outside_granted;
  }
  const bool several = !held && parts && !helper && parts->several;
  const bool by_mode = !held && verdict_kind_in(mode.unasked, kind);
  granted = granted && !held;
  const bool before = once || allow_rule;
  const bool unasked = !deny && (before || by_mode || several || granted);

  Json ask = Json::object();
  ask["request_id"] = in.request_id;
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
  v.ask = std::move(ask);

  if (in.stop_after_step) {
    v.outcome = VerdictOutcome::deny;
    v.why = VerdictWhy::stopping;
    v.answer = permit_deny_stopping_answer();
    return v;
  }
  if (deny) {
    v.outcome = VerdictOutcome::deny;
    v.why = VerdictWhy::deny_rule;
    v.answer = permit_deny_by_rule_answer(*deny);
    return v;
  }
  if (unasked) {
    v.outcome = VerdictOutcome::allow;
    v.why = once         ? VerdictWhy::earlier_yes
            : allow_rule ? VerdictWhy::allow_rule
            : by_mode    ? VerdictWhy::mode
            : several    ? VerdictWhy::parts
                         : VerdictWhy::session_grant;
    v.notes_opened = notes && !before && by_mode;
    v.answer = verdict_allow_answer();
    return v;
  }
  v.outcome = VerdictOutcome::ask;
  v.why = mark ? VerdictWhy::program_mark : guarded ? VerdictWhy::guarded : VerdictWhy::not_covered;
  return v;
}

}  // namespace tv
