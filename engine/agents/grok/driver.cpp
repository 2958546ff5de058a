// The Grok driver; see driver.h.
#include "engine/agents/grok/driver.h"
#include "engine/agents/grok/live.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "engine/agents/claude/start.h"
#include "engine/agents/codex/bodies.h"
#include "engine/agents/codex/exec.h"
#include "engine/sessions/grok_files.h"
#include "engine/agents/grok/start.h"
#include "engine/agents/grok/state.h"
#include "engine/agents/grok/tools.h"
#include "engine/agents/rpc_replies.h"
#include "engine/base/args.h"
#include "engine/base/clock.h"
#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/base/thread_tally.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/proc/child.h"
#include "engine/run/brief.h"
#include "engine/run/checks.h"
#include "engine/run/env.h"
#include "engine/run/gate.h"
#include "engine/run/handoff.h"
#include "engine/run/live.h"
#include "engine/run/prompt.h"
#include "engine/run/queue.h"
#include "engine/run/retry.h"
#include "engine/run/stages.h"
#include "engine/run/store.h"
#include "engine/store/project_keys.h"
#include "engine/store/db.h"
#include "platform/thread_name.h"

namespace tv {

namespace {

constexpr std::chrono::seconds kGrokOpenWait{120};
constexpr std::chrono::seconds kGrokPromptWait{604800};
constexpr std::chrono::seconds kGrokSuggestWait{30};
// Grok's own request for the suggestion of a next prompt.
constexpr std::string_view kGrokSuggestMethod = "_x.ai/session/prompt_suggestion";
constexpr std::string_view kGrokHookWarning =
    "The check Tollivane puts before each tool of Grok did not run: Grok decided by its own setting of permissions.";

Json grok_member_or_null(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

std::string grok_member_text(const Json& object, std::string_view key) {
  const Json& v = json_member(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

void grok_thread_start(const std::string& name, std::function<void()> body) {
  std::thread([name, body = std::move(body)] {
    platform::thread_name_set(name);
    thread_body_run(name, body);
  }).detach();
}

std::optional<std::string> grok_session_of(GrokLive& live) {
  std::lock_guard g(live.status_lock);
  return live.session_id;
}

std::shared_ptr<RunningChild> grok_program_of(GrokLive& live) {
  std::lock_guard g(live.program_lock);
  return live.program;
}

Json grok_request_message(uint64_t id, std::string_view method, const Json& params) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["method"] = std::string(method);
  message["params"] = params;
  return message;
}

// The text of an error response: its message (else "error"), ": ", its data when a text.
std::string grok_error_text(const Json& error) {
  const Json& message = json_member(error, "message");
  const Json& data = json_member(error, "data");
  return (message.is_string() ? message.get<std::string>() : std::string("error")) + ": " +
         (data.is_string() ? data.get<std::string>() : std::string());
}

// A request on its way: its id, its method and the slot its response comes through.
struct GrokSent {
  uint64_t id = 0;
  std::string method;
  Receiver<Json> reply;
};

void grok_slot_forget(GrokLive& live, uint64_t id) {
  std::lock_guard g(live.state->pending_lock);
  live.state->pending.erase(id);
}

// Enters the reply slot, then writes the request; the slot goes again when the write fails.
std::expected<GrokSent, std::string> grok_request_write(GrokLive& live, std::string_view method, const Json& params) {
  const uint64_t id = live.next_request_id.fetch_add(1) + 1;
  auto [slot, reply] = channel_make<Json>();
  {
    std::lock_guard g(live.state->pending_lock);
    live.state->pending.insert_or_assign(id, std::move(slot));
  }
  if (auto written = grok_write(live, grok_request_message(id, method, params)); !written) {
    grok_slot_forget(live, id);
    return std::unexpected(written.error().display());
  }
  return GrokSent{id, std::string(method), std::move(reply)};
}

// Waits for the response of a written request: its result, or the error's text.
std::expected<Json, std::string> grok_request_wait(GrokLive& live, GrokSent& sent, std::chrono::seconds wait) {
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::time_point::max() - now);
  const auto deadline = wait >= room ? std::chrono::steady_clock::time_point::max() : now + wait;
  auto answer = sent.reply.recv_until(deadline);
  if (!answer) {
    grok_slot_forget(live, sent.id);
    return std::unexpected("Grok did not answer " + sent.method);
  }
  const Json& error = json_member(*answer, "error");
  if (!error.is_null()) return std::unexpected(grok_error_text(error));
  return grok_member_or_null(*answer, "result");
}

void grok_notify(EngineContext& ctx, int64_t run_id) { run_changed_notify(ctx, run_id); }

// ---- Opening ----

std::expected<void, std::string> grok_program_start(EngineContext& ctx, const std::shared_ptr<GrokLive>& live) {
  const int64_t run_id = live->run_id;
  auto program = grok_cli_path_for_run(ctx);
  if (!program) return std::unexpected(run_error_text(program.error()));
  AgentSetup setup = agent_setup_copy(ctx);
  ChildProgram request;
  request.program = *program;
  request.args = {"agent", "--no-leader", "stdio"};
  request.folder = live->cwd;
  request.env = setup.env;
  for (const auto& e : live->options.env) request.env.push_back(e);
  hook_helper_install(run_id, setup.data, request.env,
                      ctx.hook_program.empty() ? std::nullopt : std::optional<std::string>(ctx.hook_program));
  run_event_env_keys(ctx, run_id, "grok", api_key_env_clear(ctx, request, "grok"), true);
  run_start_pace(ctx, setup.interval);
  auto started = child_start_in_job(request);
  if (!started) return std::unexpected(program_start_error_fmt(started.error()));
  auto child = std::make_shared<RunningChild>(std::move(*started));
  auto feed = std::make_shared<ProgramFeed>();
  if (auto opened = feed->open(child->input.take(), "in-" + std::to_string(run_id)); !opened) {
    (void)job_object_terminate(child->job);
    return std::unexpected(opened.error().display());
  }
  (void)run_set_ready(*ctx.db, run_id, child->pid);
  if (live->turn.load()) (void)run_set_state(*ctx.db, run_id, "working");
  live->started_at_ms.store(now_ms());
  {
    std::lock_guard g(live->program_lock);
    live->program = child;
    live->input = feed;
  }
  auto shared_ctx = std::make_shared<EngineContext>(ctx);
  try {
    grok_thread_start("grok-" + std::to_string(run_id),
                      [shared_ctx, live, child] { grok_updates_read(shared_ctx, live, child); });
  } catch (const std::system_error& e) {
    // Without a reader no answer would ever come: the program goes at once.
    {
      std::lock_guard g(live->program_lock);
      if (live->program == child) {
        live->program.reset();
        live->input.reset();
      }
    }
    feed->abort();
    (void)job_object_terminate(child->job);
    return std::unexpected(std::string("the reader of Grok could not start: ") + e.what());
  }
  auto hello = grok_request(*live, "initialize", Json{{"protocolVersion", 1}, {"clientCapabilities", Json::object()}},
                            kGrokOpenWait);
  if (!hello) return std::unexpected(hello.error());
  const Json& version = json_member(json_member(*hello, "_meta"), "agentVersion");
  (void)run_update_identity(*ctx.db, run_id, "", "", "", version.is_string() ? version.get<std::string>() : "");
  live->needs_load.store(grok_session_of(*live).has_value());
  return {};
}

std::expected<void, std::string> grok_hooks_write(const std::string& plugin) {
  auto written = file_write_atomic(plugin + "/hooks/hooks.json", grok_hooks_file_text());
  if (!written) return std::unexpected("the hook for permissions could not be written: " + written.error().display());
  return {};
}

// The wanted model and effort of the open session; a refusal is a warning, not a failure.
void grok_config_apply(EngineContext& ctx, GrokLive& live, const std::string& session_id) {
  const ModelChoice now = run_effective_settings(live.settings);
  const std::pair<std::string_view, std::optional<std::string>> wanted[] = {{"model", now.model},
                                                                            {"reasoning_effort", now.effort}};
  for (const auto& [config, value] : wanted) {
    if (!value || text_trim(*value).empty()) continue;
    Json params = Json::object();
    params["sessionId"] = session_id;
    params["configId"] = std::string(config);
    params["value"] = *value;
    auto set = grok_request(live, "session/set_config_option", params, kGrokOpenWait);
    if (set) continue;
    Json body = Json::object();
    body["cli"] = "Grok";
    body["text"] = std::string(config) + " " + *value + ": " + set.error();
    run_event_note(*ctx.db, live.run_id, "cli_warned", std::nullopt, body);
  }
}

// ---- The turn ----

struct GrokTurn {
  std::string prompt_id;
  std::string text;     // as the person wrote it
  std::string to_send;  // with the note of attached files
  int64_t number = 0;
};

Json grok_turn_end_body(const std::expected<Json, std::string>& answer, const std::string& failure,
                        const std::string& last_said, bool stopped) {
  Json body = Json::object();
  body["type"] = "result";
  if (!answer) {
    body["subtype"] = "error_during_execution";
    body["is_error"] = true;
    body["result"] = failure;
    body["num_turns"] = 1;
    return body;
  }
  const Json& reason = json_member(*answer, "stopReason");
  const Json usage = grok_member_or_null(json_member(*answer, "_meta"), "usage");
  if (!reason.is_string() || reason == "end_turn") {
    body["subtype"] = "success";
    body["is_error"] = false;
    body["result"] = last_said;
    body["usage"] = usage;
    body["num_turns"] = grok_member_or_null(usage, "numTurns");
  } else if (reason == "cancelled") {
    body["subtype"] = "error_during_execution";
    body["is_error"] = false;
    body["result"] = last_said;
    body[stopped ? "stopped" : "refused"] = true;
    body["usage"] = usage;
  } else {
    body["subtype"] = "error_during_execution";
    body["is_error"] = true;
    body["result"] = "Grok ended the turn: " + reason.get<std::string>();
    body["usage"] = usage;
  }
  return body;
}

void grok_suggestion_ask(EngineContext& ctx, GrokLive& live, const std::string& session_id, int64_t number) {
  if (!ctx.runs || !prompt_suggest_on(*ctx.db)) return;
  auto still = [&] { return !live.turn.load() && live.turn_counter.load() == number; };
  if (!still()) return;
  auto answer = grok_request(live, kGrokSuggestMethod, Json{{"sessionId", session_id}, {"generation", number}},
                             kGrokSuggestWait);
  if (!answer || json_member(*answer, "generation") != number || !still()) return;
  const Json& text = json_member(*answer, "suggestion");
  if (!text.is_string()) return;
  const std::string id = "grok-" + std::to_string(live.run_id) + "-" + std::to_string(number);
  if (prompt_suggestion_keep(*ctx.runs, live.run_id, id, text.get<std::string>())) grok_notify(ctx, live.run_id);
}

void grok_turn_run(std::shared_ptr<EngineContext> shared_ctx, std::shared_ptr<GrokLive> live, GrokTurn turn) {
  EngineContext& ctx = *shared_ctx;
  Db& db = *ctx.db;
  const int64_t run_id = live->run_id;
  std::expected<Json, std::string> answer = std::unexpected(std::string());
  if (auto opened = grok_session_open(ctx, live); !opened) {
    (void)prompt_set_stage(db, turn.prompt_id, "failed", "Grok did not take the prompt. " + opened.error());
    answer = std::unexpected(opened.error());
  } else {
    const std::string session = grok_session_of(*live).value_or("");
    Json params = Json::object();
    params["sessionId"] = session;
    params["prompt"] = Json::array({Json{{"type", "text"}, {"text", turn.to_send}}});
    // The prompt counts as taken only once its line went out: a failed write fails it.
    auto sent = grok_request_write(*live, "session/prompt", params);
    if (!sent) {
      (void)prompt_set_stage(db, turn.prompt_id, "failed", "Grok did not take the prompt. " + sent.error());
      answer = std::unexpected(sent.error());
    } else {
      run_event_note(db, run_id, run_kind::prompt, turn.prompt_id, codex_prompt_body(turn.prompt_id, turn.text));
      (void)prompt_set_stage(db, turn.prompt_id, "confirmed", "");
      (void)attachments_set_state(db, turn.prompt_id, std::nullopt, "arrived", "");
      grok_notify(ctx, run_id);
      answer = grok_request_wait(*live, *sent, kGrokPromptWait);
    }
  }

  grok_text_flush(ctx, *live);
  std::string last_said;
  bool stopped = false;
  {
    std::lock_guard g(live->state->text_lock);
    last_said = live->state->last_said;
    stopped = live->state->stop_asked;
  }
  TurnOutcome outcome;
  std::string failure;
  if (!answer) {
    failure = answer.error();
    if (auto child = grok_program_of(*live)) {
      std::string errors;
      for (const std::string& l : child->output->stderr_tail()) errors += (errors.empty() ? "" : "\n") + l;
      if (!text_trim(errors).empty()) failure += "\n\n" + errors;
    } else {
      outcome.code = "died";
    }
    outcome.text = failure;
    outcome.failed = true;
  } else {
    const Json& reason = json_member(*answer, "stopReason");
    if (!reason.is_string() || reason == "end_turn") {
      outcome.text = last_said;
      outcome.ended_well = true;
    } else if (reason == "cancelled") {
      outcome.text = last_said;
    } else {
      outcome.text = "Grok ended the turn: " + reason.get<std::string>();
      outcome.code = "stop:" + reason.get<std::string>();
      outcome.failed = true;
    }
    if (auto used = json_int64(json_member(json_member(*answer, "_meta"), "totalTokens"))) {
      std::lock_guard g(live->status_lock);
      live->weight.context_tokens = *used;
    }
  }
  run_event_note(db, run_id, run_kind::turn_end, std::nullopt,
                 grok_turn_end_body(answer, failure, last_said, stopped));
  const bool live_still = ctx.runs && live_grok_get(*ctx.runs, run_id) == live;
  if (!live_still) outcome.failed = false;  // ended on purpose: nothing to retry
  (void)retry_after_failure(ctx, run_id, "grok", outcome);

  {
    std::lock_guard g(live->state->waits_lock);
    live->state->waits.clear();
  }
  {
    std::lock_guard g(live->state->prompt_lock);
    live->state->turn_prompt_id.reset();
  }
  live->turn.store(false);
  if (ctx.runs) run_change_pending_apply(*ctx.runs, run_id);
  if (live_still) (void)run_set_state(db, run_id, "ready");
  grok_notify(ctx, run_id);
  // The turn that was asked for a handoff hands the session on, as Grok with the model and
  // effort in force now; no suggestion is asked for the session left behind.
  bool handing_on = false;
  {
    std::lock_guard g(live->status_lock);
    if (live->handoff == turn.prompt_id) {
      live->handoff.reset();
      handing_on = true;
    }
  }
  if (handing_on) {
    Options next = options_with_settings(live->options, live->settings);
    next.provider = "grok";
    handoff_to_new_session(ctx, run_id, live->cwd, next, grok_session_of(*live).value_or(""), outcome.ended_well,
                           outcome.text);
    grok_after_turn(ctx, run_id);
    return;
  }
  grok_after_turn(ctx, run_id);
  if (outcome.ended_well) grok_suggestion_ask(ctx, *live, grok_session_of(*live).value_or(""), turn.number);
}

// ---- The reader ----

void grok_permission_request_handle(EngineContext& ctx, GrokLive& live, const Json& message, const std::string& line) {
  Db& db = *ctx.db;
  run_event_note_text(db, live.run_id, "grok", std::nullopt, line);
  const Json& params = json_member(message, "params");
  const Json tool_call = grok_member_or_null(params, "toolCall");
  Json raw = grok_member_or_null(tool_call, "rawInput");
  if (raw.is_object()) raw.erase("variant");
  auto [tool, input] = grok_tool_translate(grok_tool_name(tool_call), raw);
  const Json rpc_id = grok_member_or_null(message, "id");
  const std::string key = request_key_make("grok", static_cast<uint64_t>(live.started_at_ms.load()), rpc_id);
  const Json& options = json_member(params, "options");
  bool outside = false;
  if (tool == "Edit" || tool == "Read" || tool == "Write") {
    const Json& path = json_member(input, "file_path");
    outside = !path.is_string() || text_trim(path.get_ref<const std::string&>()).empty();
  }
  Json request = Json::object();
  request["subtype"] = "can_use_tool";
  request["tool_name"] = tool;
  request["input"] = std::move(input);
  request["tool_use_id"] = grok_member_or_null(tool_call, "toolCallId");
  request["grok"] = Json{{"title", grok_member_or_null(tool_call, "title")}, {"kind", grok_member_or_null(tool_call, "kind")}};
  if (outside) request["decision_reason_type"] = "workingDir";
  Json control = Json::object();
  control["type"] = "control_request";
  control["request_id"] = key;
  control["request"] = std::move(request);
  {
    std::lock_guard g(live.state->waits_lock);
    live.state->waits[key] = GrokPermissionWait{rpc_id, options.is_array() ? options : Json::array()};
  }
  bool stopping = false;
  {
    std::lock_guard g(live.state->text_lock);
    stopping = live.state->stop_asked;
  }
  RunHandle handle = run_handle_of(ctx);
  GateDecision decided = permission_request_handle(handle, live.run_id, live.scope, control, stopping);
  switch (decided.kind) {
    case GateDecision::Kind::answer_now:
      if (grok_permission_answer(live, key, decided.answer))
        run_event_auto_answer(handle, live.run_id, decided.ask, decided.answer);
      else
        run_mark_waiting_input(handle, live.run_id, decided.ask);
      return;
    case GateDecision::Kind::ask_owner:
      run_mark_waiting_input(handle, live.run_id, decided.ask);
      return;
    case GateDecision::Kind::not_permission:
      (void)run_set_state(db, live.run_id, "waiting_input");
      grok_notify(ctx, live.run_id);
      return;
  }
}

void grok_request_refuse(GrokLive& live, const Json& id) {
  Json error = Json::object();
  error["code"] = -32601;
  error["message"] = "not offered by Tollivane";
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["error"] = std::move(error);
  (void)grok_write(live, reply);
}

void grok_tool_call_said(EngineContext& ctx, GrokLive& live, const Json& update) {
  auto [tool, input] = grok_tool_translate(grok_tool_name(update), grok_member_or_null(update, "rawInput"));
  GrokToolUse use{grok_member_text(update, "toolCallId"), tool, std::move(input)};
  run_event_note(*ctx.db, live.run_id, "said", std::nullopt, grok_assistant_body("", use));
  grok_notify(ctx, live.run_id);
}

void grok_tool_result_record(EngineContext& ctx, GrokLive& live, const Json& update) {
  const bool is_error = json_member(update, "status") == "failed";
  run_event_note(*ctx.db, live.run_id, "tool_result", std::nullopt,
                 codex_tool_result_body(grok_member_text(update, "toolCallId"), is_error,
                                       acp_content_text(json_member(update, "content"))));
  grok_notify(ctx, live.run_id);
}

void grok_notification_read(EngineContext& ctx, GrokLive& live, const Json& message, const std::string& line) {
  // While session/load waits, Grok replays the earlier conversation: it is recorded already.
  if (live.loading.load()) return;
  Db& db = *ctx.db;
  const int64_t run_id = live.run_id;
  const Json& update = json_member(json_member(message, "params"), "update");
  const Json& kind_value = json_member(update, "sessionUpdate");
  if (!kind_value.is_string()) return;
  const std::string& kind = kind_value.get_ref<const std::string&>();
  if (kind == "tool_call") {
    grok_text_flush(ctx, live);
    run_event_note_text(db, run_id, "grok", std::nullopt, line);
    grok_tool_call_said(ctx, live, update);
  } else if (kind == "tool_call_update") {
    const Json& status = json_member(update, "status");
    if (status != "completed" && status != "failed") return;
    run_event_note_text(db, run_id, "grok", std::nullopt, line);
    grok_tool_result_record(ctx, live, update);
  } else if (kind == "turn_completed") {
    run_event_note_text(db, run_id, "grok", std::nullopt, line);
  } else if (kind == "hook_execution") {
    if (!grok_hook_run_failed(json_member(update, "runs")) || live.hook_warned.exchange(true)) return;
    run_event_note(db, run_id, "cli_warned", std::nullopt,
                   Json{{"cli", "Grok"}, {"text", std::string(kGrokHookWarning)}});
    grok_notify(ctx, run_id);
  } else if (kind == "agent_message_chunk") {
    const std::string text = acp_content_text(json_member(update, "content"));
    if (text.empty()) return;
    {
      std::lock_guard g(live.state->text_lock);
      live.state->said_buffer += text;
    }
    {
      std::lock_guard g(live.status_lock);
      live.partial += text;
    }
    if (text.find('\n') != std::string::npos || text.ends_with('.')) grok_notify(ctx, run_id);
  } else if (kind == "agent_thought_chunk") {
    std::lock_guard g(live.state->text_lock);
    live.state->thinking_buffer += acp_content_text(json_member(update, "content"));
  } else if (kind == "available_commands_update") {
    grok_commands_remember(live.cwd, json_member(update, "availableCommands"));
  }
}

void grok_line_read(EngineContext& ctx, GrokLive& live, const std::string& line) {
  auto parsed = json_parse(line);
  if (!parsed) {
    run_event_note(*ctx.db, live.run_id, "broken", std::nullopt, Json{{"line", line}});
    return;
  }
  const Json& v = *parsed;
  const Json& method = json_member(v, "method");
  const Json id = grok_member_or_null(v, "id");
  if (method.is_string()) {
    if (id.is_null()) {
      grok_notification_read(ctx, live, v, line);
    } else if (method == "session/request_permission") {
      grok_permission_request_handle(ctx, live, v, line);
    } else {
      grok_request_refuse(live, id);
    }
    return;
  }
  rpc_reply_deliver(live.state->pending_lock, live.state->pending, id, v);
}

struct GrokCommandsCache {
  std::mutex lock;
  std::map<std::string, Json> by_folder;
};

GrokCommandsCache& grok_commands_cache() {
  static GrokCommandsCache cache;
  return cache;
}

}  // namespace

Result<void> grok_write(GrokLive& live, const Json& message) {
  std::shared_ptr<ProgramFeed> input;
  {
    std::lock_guard g(live.program_lock);
    input = live.input;
  }
  if (!input) return fail("Grok is not running");
  return input->send(json_dump(message) + "\n");
}

std::expected<Json, std::string> grok_request(GrokLive& live, std::string_view method, const Json& params,
                                              std::chrono::seconds wait) {
  auto sent = grok_request_write(live, method, params);
  if (!sent) return std::unexpected(sent.error());
  return grok_request_wait(live, *sent, wait);
}

std::expected<void, std::string> grok_session_open(EngineContext& ctx, const std::shared_ptr<GrokLive>& live) {
  const int64_t run_id = live->run_id;
  bool running = grok_program_of(*live) != nullptr;
  if (running && !live->needs_load.load() && grok_session_of(*live)) return {};
  if (!running) {
    if (auto started = grok_program_start(ctx, live); !started) return started;
  }
  const std::string plugin = agent_setup_copy(ctx).data + "/grok-ask";
  if (auto hooks = grok_hooks_write(plugin); !hooks) return hooks;

  std::lock_guard opening(live->open_lock);
  const std::optional<std::string> known = grok_session_of(*live);
  const HelpersBrief helpers = helpers_brief_text(ctx, "grok", "stream", live->options.helper, known);
  const ProjectInstructions pointer = project_instructions_text("grok", live->cwd);
  const std::string rules = text_join_sections(helpers.text, pointer.text);
  Json meta = Json::object();
  meta["pluginDirs"] = Json::array({plugin});
  if (!rules.empty()) meta["rules"] = rules;
  Json params = Json::object();
  std::expected<Json, std::string> answer;
  const bool load = known && live->needs_load.load();
  if (load) {
    params["sessionId"] = *known;
    params["cwd"] = live->cwd;
    params["mcpServers"] = Json::array();
    params["_meta"] = std::move(meta);
    live->loading.store(true);
    answer = grok_request(*live, "session/load", params, kGrokOpenWait);
    live->loading.store(false);
    if (!answer) return std::unexpected(answer.error());
  } else {
    params["cwd"] = live->cwd;
    params["mcpServers"] = Json::array();
    params["_meta"] = std::move(meta);
    answer = grok_request(*live, "session/new", params, kGrokOpenWait);
    if (!answer) return std::unexpected(answer.error());
    if (!json_member(*answer, "sessionId").is_string()) return std::unexpected(std::string("Grok gave the session no id"));
  }
  const std::string session = load ? *known : grok_member_text(*answer, "sessionId");
  {
    std::lock_guard g(live->status_lock);
    live->session_id = session;
  }
  live->needs_load.store(false);
  run_event_studio_added(ctx, run_id, !helpers.text.empty(), helpers.way);
  run_event_instructions_file(ctx, run_id, pointer.file);
  const Json& models = json_member(*answer, "models");
  const std::string current = grok_member_text(models, "currentModelId");
  (void)run_update_identity(*ctx.db, run_id, session, current, "", "");
  grok_config_apply(ctx, *live, session);
  if (const Json& available = json_member(models, "availableModels"); available.is_array()) {
    for (const Json& m : available) {
      if (json_member(m, "modelId") != current) continue;
      if (auto window = json_int64(json_member(json_member(m, "_meta"), "totalContextTokens"))) {
        std::lock_guard g(live->status_lock);
        live->weight.context_window = *window;
      }
      break;
    }
  }
  return {};
}

std::expected<void, Refused> grok_turn_send(EngineContext& ctx, const std::shared_ptr<GrokLive>& live,
                                            const std::string& prompt_id, const std::string& text,
                                            const std::vector<std::string>& attachments) {
  // One turn at a time: the claim is taken here and given back on every failure below.
  Db& db = *ctx.db;
  const int64_t run_id = live->run_id;
  auto give_up = [&](Refused why, bool was_working) -> std::expected<void, Refused> {
    (void)prompt_set_stage(db, prompt_id, "failed", run_error_text(why));
    live->turn.store(false);
    if (was_working) (void)run_set_state(db, run_id, "ready");
    grok_notify(ctx, run_id);
    return std::unexpected(std::move(why));
  };
  auto files = turn_prompt_claim(ctx, *live, prompt_id, text, attachments,
                                 [&](const Refused& why) { (void)give_up(why, false); });
  if (!files) return std::unexpected(files.error());
  if (!*files) return {};
  if (ctx.runs) prompt_suggestion_forget(*ctx.runs, run_id);
  std::vector<std::string> notes;
  for (const PromptAttachment& f : **files) notes.push_back(f.picture ? f.path : f.note);
  GrokTurn turn{prompt_id, text, codex_text_with_files(text, notes), live->turn_counter.fetch_add(1) + 1};
  {
    std::lock_guard g(live->state->prompt_lock);
    live->state->turn_prompt_id = prompt_id;
  }
  {
    std::lock_guard g(live->state->text_lock);
    live->state->said_buffer.clear();
    live->state->thinking_buffer.clear();
    live->state->last_said.clear();
    live->state->stop_asked = false;
  }
  {
    std::lock_guard g(live->status_lock);
    live->partial.clear();
  }
  (void)run_set_state(db, run_id, "working");
  (void)prompt_set_stage(db, prompt_id, "written", "");
  (void)attachments_set_state(db, prompt_id, std::nullopt, "sent", "");
  grok_notify(ctx, run_id);
  auto shared_ctx = std::make_shared<EngineContext>(ctx);
  try {
    grok_thread_start("grok-turn-" + std::to_string(run_id),
                      [shared_ctx, live, turn = std::move(turn)]() mutable {
                        grok_turn_run(shared_ctx, live, std::move(turn));
                      });
  } catch (const std::system_error& e) {
    {
      std::lock_guard g(live->state->prompt_lock);
      live->state->turn_prompt_id.reset();
    }
    return give_up(refused::CouldNotStart{e.what()}, true);
  }
  return {};
}

void grok_after_turn(EngineContext& ctx, int64_t run_id) {
  if (!ctx.runs) return;
  auto live = live_grok_get(*ctx.runs, run_id);
  if (!live || live->turn.load()) return;
  queue_first_send(ctx, run_id,
                   [&](const QueuedPrompt& e) { return grok_turn_send(ctx, live, e.id, e.text, e.attachments); });
}

Result<void> grok_turn_cancel(GrokLive& live) {
  {
    std::lock_guard g(live.state->text_lock);
    live.state->stop_asked = true;
  }
  const std::optional<std::string> session = grok_session_of(live);
  if (!session) return fail("no session");
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = "session/cancel";
  message["params"] = Json{{"sessionId", *session}};
  return grok_write(live, message);
}

std::expected<void, Refused> grok_run_stop(EngineContext& ctx, GrokLive& live) {
  if (!live.turn.load()) return {};
  run_event_note_text(*ctx.db, live.run_id, run_kind::stop_asked, std::nullopt, "{}");
  if (auto sent = grok_turn_cancel(live); !sent) return std::unexpected(refused::CouldNotWrite{sent.error().display()});
  grok_notify(ctx, live.run_id);
  return {};
}

std::expected<void, Refused> grok_run_stop_after_step(EngineContext& ctx, GrokLive& live) {
  if (!live.turn.load()) return {};
  {
    std::lock_guard g(live.state->text_lock);
    if (live.state->stop_asked) return {};
    live.state->stop_asked = true;
  }
  run_event_note_text(*ctx.db, live.run_id, run_kind::stop_after_asked, std::nullopt, "{}");
  std::vector<std::string> keys;
  {
    std::lock_guard g(live.state->waits_lock);
    for (const auto& [key, wait] : live.state->waits) keys.push_back(key);
  }
  const Json deny = Json{{"behavior", "deny"}, {"interrupt", true}};
  for (const std::string& key : keys) (void)grok_permission_answer(live, key, deny);
  grok_notify(ctx, live.run_id);
  return {};
}

std::shared_ptr<RunningChild> grok_stop_now_mark(GrokLive& live) {
  std::shared_ptr<RunningChild> child = grok_program_of(live);
  if (!child) return nullptr;
  std::lock_guard g(live.state->text_lock);
  live.state->stop_asked = true;
  return child;
}

std::expected<void, Refused> grok_permission_answer(GrokLive& live, const std::string& key, const Json& answer) {
  std::optional<GrokPermissionWait> wait;
  {
    std::lock_guard g(live.state->waits_lock);
    auto it = live.state->waits.find(key);
    if (it != live.state->waits.end()) {
      wait = std::move(it->second);
      live.state->waits.erase(it);
    }
  }
  if (!wait) return std::unexpected(Refused::bad_request("Grok asks nothing under " + key + " now"));
  const bool allow = json_member(answer, "behavior") == "allow";
  const Json chosen = grok_option_choose(wait->options, allow);
  Json outcome = Json::object();
  if (chosen.is_null()) {
    outcome["outcome"] = "cancelled";
  } else {
    outcome["outcome"] = "selected";
    outcome["optionId"] = grok_member_or_null(chosen, "optionId");
  }
  Json reply = Json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = wait->rpc_id;
  reply["result"] = Json{{"outcome", std::move(outcome)}};
  if (auto written = grok_write(live, reply); !written)
    return std::unexpected(refused::CouldNotWrite{written.error().display()});
  if (!allow && json_member(answer, "interrupt") == true) {
    std::lock_guard g(live.state->text_lock);
    live.state->stop_asked = true;
  }
  return {};
}

void grok_updates_read(std::shared_ptr<EngineContext> ctx, std::shared_ptr<GrokLive> live,
                       std::shared_ptr<RunningChild> child) {
  const std::optional<ChildMessage::End> end =
      child_stdout_read(*child, [&](const std::string& line) { grok_line_read(*ctx, *live, line); });
  // The program is let go first (only the one this reader belongs to: a newer program of
  // the run is left alone), then every waiting request ends at once. In this order a
  // request either had its slot closed here or finds no program to write to; neither lock
  // is ever held across a wait, so nothing here waits behind an open of the session.
  std::shared_ptr<ProgramFeed> input;
  bool ours = false;
  const bool session_known = grok_session_of(*live).has_value();  // its lock is only ever held briefly
  {
    std::lock_guard g(live->program_lock);
    ours = live->program == child;
    if (ours) {
      live->program.reset();
      input = std::exchange(live->input, nullptr);
      // The next open loads the session again. Set here, where no newer program can have
      // opened it yet: set after the lock, a late reader would make the next turn load the
      // newer program's open session a second time.
      live->needs_load.store(session_known);
    }
  }
  if (ours) {
    std::lock_guard g(live->state->pending_lock);
    live->state->pending.clear();
  }
  if (input) input->abort();
  if (end) {
    run_event_note(*ctx->db, live->run_id, "grok_exit", std::nullopt,
                   Json{{"code", end->exit_known ? Json(end->exit_code) : Json(nullptr)}});
  }
}

void grok_text_flush(EngineContext& ctx, GrokLive& live) {
  std::string said, thinking;
  {
    std::lock_guard g(live.state->text_lock);
    said = std::exchange(live.state->said_buffer, {});
    thinking = std::exchange(live.state->thinking_buffer, {});
    if (!text_trim(said).empty()) live.state->last_said = std::string(text_trim(said));
  }
  if (!text_trim(thinking).empty())
    run_event_note(*ctx.db, live.run_id, "thinking", std::nullopt,
                   Json{{"text", std::string(text_trim(thinking))}});
  if (!text_trim(said).empty())
    run_event_note(*ctx.db, live.run_id, "said", std::nullopt,
                   grok_assistant_body(text_trim(said), std::nullopt));
}

void grok_commands_remember(const std::string& folder, const Json& commands) {
  if (!commands.is_array() || commands.empty()) return;
  GrokCommandsCache& cache = grok_commands_cache();
  std::lock_guard g(cache.lock);
  cache.by_folder[project_path_key(folder)] = commands;
}

Json grok_commands_get(const std::string& folder) {
  GrokCommandsCache& cache = grok_commands_cache();
  std::lock_guard g(cache.lock);
  auto it = cache.by_folder.find(project_path_key(folder));
  return it == cache.by_folder.end() ? Json(nullptr) : it->second;
}

}  // namespace tv
