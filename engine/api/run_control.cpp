// Dispatch of the run-control operations by name: each reads its arguments with the
// readers below (a missing or mistyped argument gives the default, never a refusal) and
// calls the run engine.
#include "engine/api/run_control.h"

#include <array>

#include <nlohmann/json.hpp>

#include "engine/base/args.h"
#include "engine/base/clock.h"
#include "engine/base/text.h"
#include "engine/hook_setup/ingest.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/run/answer.h"
#include "engine/run/context.h"
#include "engine/run/continue_start.h"
#include "engine/run/handoff.h"
#include "engine/run/live.h"
#include "engine/run/move.h"
#include "engine/run/prompt.h"
#include "engine/run/queue.h"
#include "engine/run/resume.h"
#include "engine/run/retry.h"
#include "engine/run/start.h"
#include "engine/run/store.h"

namespace tv {

namespace {


bool flag_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::string text_arg(const Json& args, std::string_view key) {
  return args.is_object() ? json_str_field(args, key) : std::string();
}

// A list of texts; anything else, or an array holding anything but texts, is empty.
std::vector<std::string> attachments_arg(const Json& args) {
  std::vector<std::string> out;
  if (!args.is_object()) return out;
  auto it = args.find("attachments");
  if (it == args.end() || !it->is_array()) return out;
  for (const Json& v : *it) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

RunControlOutcome done(std::expected<void, Refused> r) {
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

// The operations of starting, prompting and queueing runs; absent for other names.
std::optional<RunControlOutcome> run_work_dispatch(EngineContext& ctx, std::string_view op, const Json& args) {
  const int64_t run = run_id_arg(args);
  if (op == "hooks_take") return hook_ingest_report_json(hook_events_ingest(ctx.data, *ctx.db, now_ms()));
  if (op == "start") {
    auto id = run_start_by_provider(ctx, text_arg(args, "folder"), text_arg(args, "name"), run_options_parse(args));
    if (!id) return std::unexpected(id.error());
    // Marking the name is not waited for: its failure does not change the answer.
    if (flag_arg(args, "name_made")) (void)run_mark_name_made(*ctx.db, *id);
    return Json(*id);
  }
  if (op == "resume") {
    auto id = run_start_cmd(ctx, text_arg(args, "id"), flag_arg(args, "take_over"), run_options_parse(args));
    if (!id) return std::unexpected(id.error());
    return Json(*id);
  }
  if (op == "prompt")
    return done(run_send_prompt(ctx, run, text_arg(args, "prompt_id"), text_arg(args, "text"), attachments_arg(args)));
  if (op == "submit") {
    if (!ctx.runs) return std::unexpected(Refused(refused::RunGone{run}));
    auto queued =
        queue_add_or_send(*ctx.runs, run, text_arg(args, "prompt_id"), text_arg(args, "text"), attachments_arg(args));
    if (!queued) return std::unexpected(queued.error());
    return Json(*queued);
  }
  if (op == "steer") return done(queue_steer(ctx, run, text_arg(args, "queue_id")));
  if (op == "stop_turn") return done(run_stop_live(ctx, run));
  if (op == "stop_after_step") return done(run_stop_after_step(ctx, run));
  if (op == "stop_now") return done(run_stop_now(ctx, run));
  if (op == "close") return done(run_close(ctx, run));
  if (op == "retry_stop") {
    (void)retry_stop(ctx, run, "owner");
    return Json(nullptr);
  }
  if (op == "run_mode") return RunControlOutcome(run_permission_mode_set(ctx, run, text_arg(args, "mode")));
  if (op == "continue_later") return done(run_continue_later(ctx, run, flag_arg(args, "on")));
  if (op == "answer") {
    const std::string request_id = text_arg(args, "request_id");
    const Json& response = json_member(args, "response");
    if (flag_arg(args, "session")) return done(permission_grant_cmd(ctx, run, request_id, response));
    if (flag_arg(args, "similar")) return done(permission_rule_cmd(ctx, run, request_id, response));
    return done(permission_answer_cmd(ctx, run, request_id, response));
  }
  if (op == "session_grant_end") {
    auto removed = session_grant_remove(ctx, run, text_arg(args, "kind"), text_arg(args, "value"));
    if (!removed) return std::unexpected(removed.error());
    return Json(*removed);
  }
  if (op == "session_move") {
    const std::string text(text_trim(text_arg(args, "text")));
    auto moved = session_move_cmd(ctx, text_arg(args, "id"), text_arg(args, "to"), run_options_parse(args),
                                  text.empty() ? std::nullopt : std::optional<std::string>(text), {});
    if (!moved) return std::unexpected(moved.error());
    return session_move_answer_json(moved->first, moved->second);
  }
  if (op == "handoff") return done(handoff_cmd(ctx, run, json_member(args, "to")));
  if (op == "session_context") {
    auto usage = context_usage_cmd(ctx, text_arg(args, "native_id"));
    if (!usage) return std::unexpected(usage.error());
    return std::move(*usage);
  }
  if (op == "run_of") {
    // The newest run of the agent session, of any program.
    auto found = run_by_native_id(*ctx.db, text_arg(args, "native_id"));
    if (!found) return std::unexpected(Refused::storage(found.error().display()));
    return *found ? Json((*found)->id) : Json(nullptr);
  }
  if (!ctx.runs) return std::nullopt;
  // These change what is kept for a run: one that was never recorded is refused, not
  // answered as done.
  if (op == "queue_update" || op == "queue_resume" || op == "retry_now" || op == "queue_editing") {
    auto known = run_get(*ctx.db, run);
    if (!known) return std::unexpected(Refused::storage(known.error().display()));
    if (!*known) return std::unexpected(Refused(refused::RunGone{run}));
  }
  if (op == "queue_update")
    return done(queue_entry_edit(*ctx.runs, run, text_arg(args, "queue_id"), text_arg(args, "text"),
                                 attachments_arg(args)));
  if (op == "queue_resume") return done(queue_resume(*ctx.runs, run));
  if (op == "retry_now") {
    (void)retry_now(ctx, run);
    return Json(nullptr);
  }
  if (op == "queue_editing")
    return done(queue_set_editing(*ctx.runs, run, text_arg(args, "queue_id"), flag_arg(args, "on")));
  if (auto answer = live_runs_command(*ctx.runs, op, args)) {
    if (!*answer) return std::unexpected(answer->error());
    return std::move(**answer);
  }
  return std::nullopt;
}

RunControlOutcome run_control_serve(const std::shared_ptr<EngineContext>& ctx, std::string_view op, const Json& args) {
  if (ctx && ctx->db) {
    if (auto outcome = run_work_dispatch(*ctx, op, args)) return std::move(*outcome);
  }
  // The rest of the run engine and the host's own operations are not built yet.
  return std::unexpected(Refused::not_yet_built("request '" + std::string(op) + "'"));
}

// The pairing, phone, window, leave and shutdown operations are the host's own and are
// asked on this computer only.
constexpr Operation kRunControlOperations[] = {
    {.name = "ping", .run = run_control_serve, .callers = kStudioPhone},
    {.name = "view", .run = run_control_serve, .callers = kStudioPhone},
    {.name = "feed", .run = run_control_serve, .callers = kStudioPhone},
    {.name = "live", .run = run_control_serve, .callers = kStudioPhone},
    {.name = "start", .run = run_control_serve, .callers = kStudioPhone, .gate = GateMode::session},
    {.name = "steer", .run = run_control_serve, .callers = kStudioPhone, .gate = GateMode::session},
    {.name = "close", .run = run_control_serve},
    {.name = "leave", .run = run_control_serve, .callers = Callers::here},
    {.name = "resume", .run = run_control_serve, .callers = kStudioPhone, .gate = GateMode::session},
    {.name = "prompt", .run = run_control_serve, .callers = kStudioPhone, .gate = GateMode::session},
    {.name = "submit", .run = run_control_serve, .callers = kStudioPhone, .gate = GateMode::session},
    {.name = "answer", .run = run_control_serve, .callers = kStudioPhone},
    {.name = "run_of", .run = run_control_serve, .callers = kStudioPhone},
    {.name = "handoff", .run = run_control_serve, .callers = kStudioPhone},
    {.name = "running", .run = run_control_serve, .callers = kStudioPhone},
    {.name = "stop_now", .run = run_control_serve, .callers = kStudioPhone},
    {.name = "run_mode", .run = run_control_serve, .callers = kStudioPhone},
    {.name = "shutdown", .run = run_control_serve, .callers = Callers::here},
    {.name = "retry_now", .run = run_control_serve},
    {.name = "stop_turn", .run = run_control_serve, .callers = kStudioPhone},
    {.name = "run_model", .run = run_control_serve, .callers = kStudioPhone},
    {.name = "pair_open", .run = run_control_serve, .callers = Callers::here},
    {.name = "face_show", .run = run_control_serve, .callers = Callers::here},
    {.name = "retry_stop", .run = run_control_serve},
    {.name = "hooks_take", .run = run_control_serve},
    {.name = "pair_state", .run = run_control_serve, .callers = Callers::here},
    {.name = "pair_close", .run = run_control_serve, .callers = Callers::here},
    {.name = "face_front", .run = run_control_serve, .callers = Callers::here},
    {.name = "paired_list", .run = run_control_serve, .callers = Callers::here},
    {.name = "relay_state", .run = run_control_serve, .callers = kStudioPhone},
    {.name = "queue_update", .run = run_control_serve, .callers = kStudioPhone},
    {.name = "queue_resume", .run = run_control_serve, .gate = GateMode::session},
    {.name = "session_move", .run = run_control_serve, .callers = kStudioPhone, .gate = GateMode::session},
    {.name = "phones_state", .run = run_control_serve, .callers = Callers::here},
    {.name = "update_finish", .run = run_control_serve, .gate = GateMode::update_finish},
    {.name = "queue_editing", .run = run_control_serve},
    {.name = "paired_forget", .run = run_control_serve, .callers = Callers::here},
    {.name = "continue_later", .run = run_control_serve},
    {.name = "stop_after_step", .run = run_control_serve, .callers = kStudioPhone},
    {.name = "session_context", .run = run_control_serve, .callers = kStudioPhone},
    {.name = "phones_autostart", .run = run_control_serve, .callers = Callers::here},
    {.name = "session_grant_end", .run = run_control_serve, .callers = kStudioPhone},
};

}  // namespace

std::span<const Operation> run_control_operations() { return kRunControlOperations; }

std::span<const std::string_view> run_control_names() {
  static const auto names = [] {
    std::array<std::string_view, std::size(kRunControlOperations)> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = kRunControlOperations[i].name;
    return out;
  }();
  return names;
}

bool run_control_owns(std::string_view op) {
  for (const Operation& record : kRunControlOperations)
    if (record.name == op) return true;
  return false;
}

std::optional<RunControlOutcome> run_control_dispatch(const std::shared_ptr<EngineContext>& ctx, std::string_view op,
                                                      const Json& args) {
  if (!run_control_owns(op)) return std::nullopt;
  return run_control_serve(ctx, op, args);
}

}  // namespace tv
