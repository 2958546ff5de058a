// The person's answers to tool requests; see answer.h.
#include "engine/run/answer.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <mutex>

#include <nlohmann/json.hpp>

#include "engine/agents/claude/gate.h"
#include "engine/agents/claude/stream.h"
#include "engine/agents/codex/server.h"
#include "engine/agents/grok/driver.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/permit/request_kinds.h"
#include "engine/permit/rule_match.h"
#include "engine/permit/rules_file.h"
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

bool allows(const Json& answer) { return answer.is_object() && json_member(answer, "behavior") == "allow"; }

// The live Claude Code run; Codex and Grok runs are refused as not built (the plain answers
// of Codex runs go their own way).
std::expected<std::shared_ptr<ClaudeLive>, Refused> claude_of(EngineContext& ctx, int64_t run_id) {
  if (!ctx.runs) return std::unexpected(refused::RunGone{run_id});
  if (live_codex_get(*ctx.runs, run_id) || live_grok_get(*ctx.runs, run_id))
    return std::unexpected(refused::NotYetBuilt{"answers to Codex and Grok"});
  return live_claude_get(*ctx.runs, run_id);
}

// The turn may have ended while the answer was on its way, and the answer's record marks
// the run working: a run still live whose turn is over is ready again. The turn's end
// clears its flag before it marks the run ready, so one of the two writes "ready" last.
void answer_settle(EngineContext& ctx, int64_t run_id, const std::atomic<bool>& turn, bool still_live) {
  if (turn.load() || !still_live) return;
  (void)run_set_state(*ctx.db, run_id, "ready");
  notify(ctx, run_id);
}

// The person's answer to a request of the Codex app server. An exec turn asks nothing.
Outcome codex_answer(EngineContext& ctx, CodexLive& live, std::string_view request_id, const Json& answer) {
  const std::string key(request_id);
  if (live.exec) return std::unexpected(Refused::bad_request("Codex asks nothing under " + key + " now"));
  if (auto written = codex_server_answer(live, key, answer); !written) return written;
  permission_answer_apply(ctx, live.run_id, key, answer);
  answer_settle(ctx, live.run_id, live.turn, live_codex_get(*ctx.runs, live.run_id).get() == &live);
  return {};
}

// The person's answer to a permission request of Grok.
Outcome grok_answer(EngineContext& ctx, GrokLive& live, std::string_view request_id, const Json& answer) {
  const std::string key(request_id);
  if (auto written = grok_permission_answer(live, key, answer); !written) return written;
  permission_answer_apply(ctx, live.run_id, key, answer);
  answer_settle(ctx, live.run_id, live.turn, live_grok_get(*ctx.runs, live.run_id).get() == &live);
  return {};
}

Refused asks_nothing(std::string_view request_id) {
  return Refused::bad_request("Claude Code asks nothing under " + std::string(request_id) + " now");
}

bool waits(ClaudeLive& live, std::string_view request_id) {
  std::lock_guard g(live.lock);
  return std::find(live.asks_open.begin(), live.asks_open.end(), request_id) != live.asks_open.end();
}

// The allowed-once record of an allowing answer: its key and body, or none for a request
// the person must always answer herself.
std::optional<std::pair<std::string, Json>> allowed_once_record(Db& db, int64_t run_id, std::string_view request_id,
                                                               bool claude_request = true) {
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

// The records of a delivered answer: the run works again, the answer, and the allowance
// of requests of the same shape.
void answer_record(EngineContext& ctx, int64_t run_id, std::string_view request_id, const Json& answer,
                   const std::optional<std::pair<std::string, Json>>& once) {
  Db& db = *ctx.db;
  (void)run_set_state(db, run_id, "working");
  Json body = Json::object();
  body["request_id"] = std::string(request_id);
  body["response"] = answer;
  (void)run_event_add_json(db, run_id, run_kind::host_answer, std::nullopt, body);
  if (once) (void)run_event_add_json(db, run_id, "allowed_once", once->first, once->second);
  notify(ctx, run_id);
}

// Writes the answer for a request that waits, in the run's order.
Outcome answer_in_order(EngineContext& ctx, ClaudeLive& live, std::string_view request_id, const Json& answer) {
  if (!waits(live, request_id)) return std::unexpected(asks_nothing(request_id));
  Db& db = *ctx.db;
  const int64_t run_id = live.run_id;
  std::optional<std::pair<std::string, Json>> once;
  if (allows(answer)) once = allowed_once_record(db, run_id, request_id);
  if (auto written = program_input_write(live, claude_control_response_write(request_id, answer)); !written) {
    return std::unexpected(refused::CouldNotWrite{written.error().display()});
  }
  {
    std::lock_guard g(live.lock);
    std::erase(live.asks_open, std::string(request_id));
    live.turn = true;
    live.state = 1;  // working
  }
  answer_record(ctx, run_id, request_id, answer, once);
  return {};
}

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
  auto conn = db.lock();
  auto st = conn->query("SELECT body FROM run_events WHERE run_id=?1 AND kind=?2 ORDER BY id DESC", run_id, kind);
  if (!st) return std::nullopt;
  while (true) {
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    auto body = json_parse_strict(st->text(0));
    if (!body || !body->is_object()) continue;
    const Json& id = json_member(*body, "request_id");
    if (id.is_string() && id.get<std::string>() == request_id) return std::move(*body);
  }
}

Outcome permission_answer_cmd(EngineContext& ctx, int64_t run_id, std::string_view request_id, const Json& answer) {
  if (!answer.is_object()) return std::unexpected(Refused::bad_request("the answer is not an object"));
  if (auto codex = ctx.runs ? live_codex_get(*ctx.runs, run_id) : nullptr) return codex_answer(ctx, *codex, request_id, answer);
  if (auto grok = ctx.runs ? live_grok_get(*ctx.runs, run_id) : nullptr) return grok_answer(ctx, *grok, request_id, answer);
  auto live = claude_of(ctx, run_id);
  if (!live) return std::unexpected(live.error());
  ClaudeLive& l = **live;
  return l.order.run([&] { return answer_in_order(ctx, l, request_id, answer); });
}

Outcome permission_grant_cmd(EngineContext& ctx, int64_t run_id, std::string_view request_id, const Json& answer) {
  if (!answer.is_object()) return std::unexpected(Refused::bad_request("the answer is not an object"));
  auto live = claude_of(ctx, run_id);
  if (!live) return std::unexpected(live.error());
  ClaudeLive& l = **live;
  return l.order.run([&]() -> Outcome {
    // A request that no longer waits grants nothing.
    if (!waits(l, request_id)) return std::unexpected(asks_nothing(request_id));
    Db& db = *ctx.db;
    const std::optional<Json> asked = run_event_of_request(db, run_id, run_kind::ask_about, request_id);
    if (!asked || json_member(json_member(*asked, "session"), "kind") != "read_outside")
      return std::unexpected(
          Refused::bad_request("nothing was offered for this request that holds until the session ends"));
    if (!allows(answer))
      return std::unexpected(Refused::bad_request("only an answer that allows can hold until the session ends"));
    auto added = session_grant_add(db, run_id, "read_outside", "");
    if (!added) return std::unexpected(Refused::storage(added.error().display()));
    if (!*added) return std::unexpected(Refused::bad_request("the session has no id yet to keep this by"));
    Json grant = Json::object();
    grant["kind"] = "read_outside";
    grant["value"] = "";
    grant["on"] = true;
    grant["request_id"] = std::string(request_id);
    (void)run_event_add_json(db, run_id, run_kind::session_grant, std::nullopt, grant);
    Json app = Json::object();
    app["run"] = run_id;
    app["kind"] = "read_outside";
    app["on"] = true;
    app_event_add(db, "permit_session", app);
    return answer_in_order(ctx, l, request_id, answer);
  });
}

Outcome permission_rule_cmd(EngineContext& ctx, int64_t run_id, std::string_view request_id, const Json& answer) {
  if (!answer.is_object()) return std::unexpected(Refused::bad_request("the answer is not an object"));
  auto live = claude_of(ctx, run_id);
  if (!live) return std::unexpected(live.error());
  ClaudeLive& l = **live;
  return l.order.run([&]() -> Outcome {
    if (!waits(l, request_id)) return std::unexpected(asks_nothing(request_id));
    const bool allow = allows(answer);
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
    return answer_in_order(ctx, l, request_id, sent);
  });
}

void permission_answer_apply(EngineContext& ctx, int64_t run_id, std::string_view request_id, const Json& answer) {
  std::optional<std::pair<std::string, Json>> once;
  if (allows(answer)) once = allowed_once_record(*ctx.db, run_id, request_id, false);
  answer_record(ctx, run_id, request_id, answer, once);
}

Outcome permission_rule_add(EngineContext& ctx, int64_t run_id, const PermitScope& scope, std::string_view request_id,
                            const Json& answer) {
  if (!answer.is_object()) return std::unexpected(Refused::bad_request("the answer is not an object"));
  const bool allow = allows(answer);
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
  (void)run_event_add_json(db, run_id, run_kind::session_grant, std::nullopt, grant);
  Json app = Json::object();
  app["run"] = run_id;
  app["kind"] = std::string(kind);
  app["on"] = false;
  app_event_add(db, "permit_session", app);
  notify(ctx, run_id);
  return true;
}

}  // namespace tv
