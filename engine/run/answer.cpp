// The person's answers to tool requests; see answer.h.
#include "engine/run/answer.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <mutex>

#include <nlohmann/json.hpp>

#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/permit/request_kinds.h"
#include "engine/permit/rule_match.h"
#include "engine/permit/rules_file.h"
#include "engine/run/gate.h"
#include "engine/run/live.h"
#include "engine/run/prompt.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"

namespace tv {

namespace {

using Outcome = std::expected<void, Refused>;

void notify(EngineContext& ctx, int64_t run_id) {
  if (ctx.runs && ctx.runs->run_changed) ctx.runs->run_changed(run_id);
}

// The live run, when its answers may bring a grant or a rule; other programs' runs are
// refused as not built (their plain answers go their own way).
std::expected<std::shared_ptr<LiveRun>, Refused> granting_run(EngineContext& ctx, int64_t run_id) {
  if (!ctx.runs) return std::unexpected(refused::RunGone{run_id});
  auto live = live_run_get(*ctx.runs, run_id);
  if (live && !(*live)->answers_grant()) return std::unexpected(refused::NotYetBuilt{"answers to Codex and Grok"});
  return live;
}

Refused asks_nothing(std::string_view request_id) {
  return Refused::bad_request("Claude Code asks nothing under " + std::string(request_id) + " now");
}

}  // namespace

bool answer_allows(const Json& answer) { return answer.is_object() && json_member(answer, "behavior") == "allow"; }

void answer_settle(EngineContext& ctx, TurnRun& live) {
  if (live.turn.load() || !ctx.runs || live_run_find(*ctx.runs, live.run_id).get() != &live) return;
  (void)run_set_state(*ctx.db, live.run_id, "ready");
  notify(ctx, live.run_id);
}

std::optional<std::pair<std::string, Json>> allowed_once_record(Db& db, int64_t run_id, std::string_view request_id,
                                                               bool claude_request) {
  const std::optional<Json> ask = run_event_of_request(db, run_id, run_kind::ask, request_id);
  if (!ask) return std::nullopt;
  const Json& request = json_member(*ask, "request");
  // Claude Code's control lines carry other questions too; the other drivers hand in tool
  // requests only.
  if (claude_request && json_member(request, "subtype") != "can_use_tool") return std::nullopt;
  const Json& name = json_member(request, "tool_name");
  const std::string tool = name.is_string() ? name.get<std::string>() : "";
  const Json& input = json_member(request, "input");
  if (json_member(request, "requires_user_interaction") == true || tool == "AskUserQuestion" || tool == "ExitPlanMode")
    return std::nullopt;
  Json body = Json::object();
  body["tool"] = tool;
  body["input"] = input;
  return std::make_pair(request_shape_hash(tool, input), std::move(body));
}

void answer_record(EngineContext& ctx, int64_t run_id, std::string_view request_id, const Json& answer,
                   const std::optional<std::pair<std::string, Json>>& once) {
  Db& db = *ctx.db;
  (void)run_set_state(db, run_id, "working");
  Json body = Json::object();
  body["request_id"] = std::string(request_id);
  body["response"] = answer;
  run_event_note(db, run_id, run_kind::host_answer, std::nullopt, body);
  if (once) run_event_note(db, run_id, "allowed_once", once->first, once->second);
  notify(ctx, run_id);
}

namespace {

Outcome rules_add(std::string_view project, std::string_view list, const std::vector<std::string>& rules) {
  for (const std::string& rule : rules) {
    auto added = permit_rule_add(project, list, rule, true);
    if (!added) return std::unexpected(refused::CouldNotWrite{added.error().display()});
  }
  return {};
}

// The rule the request's question offered, when the answer may become it: refused
// `not_yet_built` without an offer, `bad_request` for a yes the offer does not allow to
// widen or a web host that is no plain name or address.
std::expected<Similar, Refused> offered_rule(Db& db, int64_t run_id, std::string_view request_id, bool allow) {
  const std::optional<Json> asked = run_event_of_request(db, run_id, run_kind::ask_about, request_id);
  const std::optional<Similar> similar = asked ? similar_from_json(json_member(*asked, "similar")) : std::nullopt;
  if (!similar) return std::unexpected(Refused::not_yet_built("a rule for requests like this one"));
  if (allow && !similar->may_allow)
    return std::unexpected(Refused::bad_request("this request may not become a rule that allows"));
  if (similar->kind == SimilarKind::domain &&
      !(similar->content.starts_with("domain:") && rule_host_plain(std::string_view(similar->content).substr(7))))
    return std::unexpected(Refused::bad_request("the host is not a plain name or address"));
  return *similar;
}

// A refused folder is refused for reading and editing alike.
std::vector<std::string> folder_deny_rules(const Similar& similar, const PermitScope& scope) {
  const std::string x = path_for_rule(similar.content, permit_scope_shell(scope)) + "/**";
  return {"Read(" + x + ")", "Edit(" + x + ")"};
}

void rule_event_add(Db& db, std::string_view project, bool allow, const Similar& similar) {
  Json app = Json::object();
  app["project"] = std::string(project);
  app["behavior"] = allow ? "allow" : "deny";
  app["rule"] = similar_rule_text(similar);
  app_event_add(db, "permit_rule", app);
}

}  // namespace

std::optional<Json> run_event_of_request(Db& db, int64_t run_id, std::string_view kind, std::string_view request_id) {
  // Newest first: the request answered is the latest of its id, however long the run.
  // A failed read counts as no such request.
  std::optional<Json> found;
  auto conn = db.lock();
  (void)conn->each(
      "SELECT body FROM run_events WHERE run_id=?1 AND kind=?2 ORDER BY id DESC",
      [&](const Stmt& row) {
        auto body = json_parse_strict(row.text(0));
        if (!body || !body->is_object()) return true;
        const Json& id = json_member(*body, "request_id");
        if (!id.is_string() || id.get<std::string>() != request_id) return true;
        found = std::move(*body);
        return false;
      },
      run_id, kind);
  return found;
}

Outcome permission_answer_cmd(EngineContext& ctx, int64_t run_id, std::string_view request_id, const Json& answer) {
  if (!answer.is_object()) return std::unexpected(Refused::bad_request("the answer is not an object"));
  if (!ctx.runs) return std::unexpected(refused::RunGone{run_id});
  auto live = live_run_get(*ctx.runs, run_id);
  if (!live) return std::unexpected(live.error());
  LiveRun& l = **live;
  return l.in_order([&] { return l.answer_write(ctx, request_id, answer); });
}

Outcome permission_grant_cmd(EngineContext& ctx, int64_t run_id, std::string_view request_id, const Json& answer) {
  if (!answer.is_object()) return std::unexpected(Refused::bad_request("the answer is not an object"));
  auto live = granting_run(ctx, run_id);
  if (!live) return std::unexpected(live.error());
  LiveRun& l = **live;
  return l.in_order([&]() -> Outcome {
    // A request that no longer waits grants nothing.
    if (!l.request_waits(request_id)) return std::unexpected(asks_nothing(request_id));
    Db& db = *ctx.db;
    const std::optional<Json> asked = run_event_of_request(db, run_id, run_kind::ask_about, request_id);
    if (!asked || json_member(json_member(*asked, "session"), "kind") != "read_outside")
      return std::unexpected(
          Refused::bad_request("nothing was offered for this request that holds until the session ends"));
    if (!answer_allows(answer))
      return std::unexpected(Refused::bad_request("only an answer that allows can hold until the session ends"));
    auto added = session_grant_add(db, run_id, "read_outside", "");
    if (!added) return std::unexpected(Refused::storage(added.error().display()));
    if (!*added) return std::unexpected(Refused::bad_request("the session has no id yet to keep this by"));
    Json grant = Json::object();
    grant["kind"] = "read_outside";
    grant["value"] = "";
    grant["on"] = true;
    grant["request_id"] = std::string(request_id);
    run_event_note(db, run_id, run_kind::session_grant, std::nullopt, grant);
    Json app = Json::object();
    app["run"] = run_id;
    app["kind"] = "read_outside";
    app["on"] = true;
    app_event_add(db, "permit_session", app);
    return l.answer_write(ctx, request_id, answer);
  });
}

Outcome permission_rule_cmd(EngineContext& ctx, int64_t run_id, std::string_view request_id, const Json& answer) {
  if (!answer.is_object()) return std::unexpected(Refused::bad_request("the answer is not an object"));
  auto live = granting_run(ctx, run_id);
  if (!live) return std::unexpected(live.error());
  LiveRun& l = **live;
  return l.in_order([&]() -> Outcome {
    if (!l.request_waits(request_id)) return std::unexpected(asks_nothing(request_id));
    const bool allow = answer_allows(answer);
    auto similar = offered_rule(*ctx.db, run_id, request_id, allow);
    if (!similar) return std::unexpected(similar.error());
    const std::string& project = l.scope.project_folder;
    Json sent = answer;
    if (similar->kind == SimilarKind::folder) {
      const std::vector<std::string> rules =
          allow ? std::vector<std::string>{similar_rule_text(*similar)} : folder_deny_rules(*similar, l.scope);
      if (auto r = rules_add(project, allow ? "allow" : "deny", rules); !r) return r;
    } else if (allow) {
      Json rule = Json::object();
      rule["toolName"] = similar->tool;
      rule["ruleContent"] = similar->content;
      Json update = Json::object();
      update["type"] = "addRules";
      update["rules"] = Json::array({rule});
      update["behavior"] = "allow";
      update["destination"] = "localSettings";
      sent["updatedPermissions"] = Json::array({update});
    } else if (auto r = rules_add(project, "deny", {similar_rule_text(*similar)}); !r) {
      return r;
    }
    rule_event_add(*ctx.db, project, allow, *similar);
    return l.answer_write(ctx, request_id, sent);
  });
}

void permission_answer_apply(EngineContext& ctx, int64_t run_id, std::string_view request_id, const Json& answer) {
  std::optional<std::pair<std::string, Json>> once;
  if (answer_allows(answer)) once = allowed_once_record(*ctx.db, run_id, request_id, false);
  answer_record(ctx, run_id, request_id, answer, once);
}

Outcome permission_rule_add(EngineContext& ctx, int64_t run_id, const PermitScope& scope, std::string_view request_id,
                            const Json& answer) {
  if (!answer.is_object()) return std::unexpected(Refused::bad_request("the answer is not an object"));
  const bool allow = answer_allows(answer);
  auto similar = offered_rule(*ctx.db, run_id, request_id, allow);
  if (!similar) return std::unexpected(similar.error());
  // These programs take no rule with the answer: the engine writes the allowing ones too.
  const std::vector<std::string> rules = similar->kind == SimilarKind::folder && !allow
                                             ? folder_deny_rules(*similar, scope)
                                             : std::vector<std::string>{similar_rule_text(*similar)};
  if (auto r = rules_add(scope.project_folder, allow ? "allow" : "deny", rules); !r) return r;
  rule_event_add(*ctx.db, scope.project_folder, allow, *similar);
  return {};
}

std::expected<bool, Refused> session_grant_remove(EngineContext& ctx, int64_t run_id, std::string_view kind,
                                                  std::string_view value) {
  Db& db = *ctx.db;
  auto identity = run_identity(db, run_id);
  if (!identity) return std::unexpected(Refused::storage(identity.error().display()));
  if (!*identity) return false;
  int64_t removed = 0;
  {
    auto conn = db.lock();
    auto done = conn->run("DELETE FROM session_grants WHERE provider=?1 AND native_id=?2 AND kind=?3 AND value=?4",
                          (*identity)->provider, (*identity)->native_id, kind, value);
    if (!done) return std::unexpected(Refused::storage(done.error().display()));
    removed = *done;
  }
  if (removed == 0) return false;
  Json grant = Json::object();
  grant["kind"] = std::string(kind);
  grant["value"] = std::string(value);
  grant["on"] = false;
  run_event_note(db, run_id, run_kind::session_grant, std::nullopt, grant);
  Json app = Json::object();
  app["run"] = run_id;
  app["kind"] = std::string(kind);
  app["on"] = false;
  app_event_add(db, "permit_session", app);
  notify(ctx, run_id);
  return true;
}

}  // namespace tv
