// The Codex app-server driver; see server.h.
#include "engine/agents/codex/server.h"
#include "engine/agents/codex/live.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/agents/claude/gate.h"
#include "engine/agents/claude/start.h"
#include "engine/agents/codex/bodies.h"
#include "engine/agents/codex/commands.h"
#include "engine/agents/codex/exec.h"
#include "engine/agents/codex/state.h"
#include "engine/agents/codex/permission.h"
#include "engine/agents/codex/start.h"
#include "engine/agents/rpc_replies.h"
#include "engine/base/args.h"
#include "engine/base/clock.h"
#include "engine/base/path_text.h"
#include "engine/base/text.h"
#include "engine/base/thread_tally.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/permit/choices.h"
#include "engine/permit/request_kinds.h"
#include "engine/permit/shell/inside.h"
#include "engine/proc/child.h"
#include "engine/run/brief.h"
#include "engine/run/checks.h"
#include "engine/run/env.h"
#include "engine/run/live.h"
#include "engine/run/retry.h"
#include "engine/run/stages.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "platform/thread_name.h"

namespace tv {

namespace {

constexpr std::string_view kServerFailed =
    "Codex's app server did not work. In Settings, Codex sessions can be run the older way (codex exec).";
constexpr std::string_view kNoAnswer = "Codex ended before the turn was over";
constexpr std::string_view kNotTakenSaid = "Codex did not take the prompt. Codex said: ";
constexpr std::string_view kOwnerRefused = "The owner did not allow this.";

std::string member_text(const Json& object, std::string_view key) {
  const Json& v = json_member(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

Json member_or_null(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

void server_thread_start(const std::string& name, std::function<void()> body) {
  std::thread([name, body = std::move(body)] {
    platform::thread_name_set(name);
    thread_body_run(name, body);
  }).detach();
}

// ---- Opening ----

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The speed Codex reported for the conversation against the one asked.
void speed_reported(EngineContext& ctx, CodexLive& live, const Json& result) {
  const Json& reported = json_member(result, "serviceTier");
  if (!reported.is_string()) return;
  auto tier = codex_service_tier(reported.get<std::string>());
  if (!tier) return;
  std::optional<std::string> before, asked;
  {
    std::lock_guard g(live.speed_lock);
    before = std::exchange(live.speed_in_force, *tier);
    asked = std::exchange(live.asked_speed, std::nullopt);
  }
  Json body;
  std::string_view kind = run_kind::speed_set;
  if (asked) {
    if (*asked == *tier) {
      body = Json{{"speed", *tier}, {"from", text_or_null(before)}};
    } else {
      kind = "speed_not_taken";
      body = Json{{"asked", *asked}, {"used", *tier}};
    }
  } else if ((before && *before != *tier) || (!before && *tier != "default")) {
    body = Json{{"speed", *tier}, {"from", text_or_null(before)}};
  } else {
    return;
  }
  run_event_note(*ctx.db, live.run_id, kind, std::nullopt, body);
  run_changed_notify(ctx, live.run_id);
}

std::expected<void, ThreadOpenError> program_start(EngineContext& ctx, const std::shared_ptr<CodexLive>& live) {
  using K = ThreadOpenError::Kind;
  const int64_t run_id = live->run_id;
  auto program = codex_cli_path_for_run(ctx);
  if (!program) return std::unexpected(ThreadOpenError{K::server, run_error_text(program.error())});
  AgentSetup setup = agent_setup_copy(ctx);
  ChildProgram request;
  request.program = *program;
  request.args = {"app-server"};
  for (const std::string& c : project_instructions_text("codex", live->cwd).config) {
    request.args.emplace_back("-c");
    request.args.push_back(c);
  }
  request.folder = live->cwd;
  request.env = setup.env;
  for (const auto& e : live->options.env) request.env.push_back(e);
  hook_helper_install(run_id, setup.data, request.env,
                      ctx.hook_program.empty() ? std::nullopt : std::optional<std::string>(ctx.hook_program));
  run_event_env_keys(ctx, run_id, "codex", api_key_env_clear(ctx, request, "codex"), true);
  run_start_pace(ctx, setup.interval);
  auto started = child_start_in_job(request);
  if (!started) return std::unexpected(ThreadOpenError{K::server, program_start_error_fmt(started.error())});
  auto child = std::make_shared<RunningChild>(std::move(*started));
  auto feed = std::make_shared<ProgramFeed>();
  if (auto opened = feed->open(child->input.take(), "in-" + std::to_string(run_id)); !opened) {
    (void)job_object_terminate(child->job);
    return std::unexpected(ThreadOpenError{K::server, opened.error().display()});
  }
  (void)run_set_ready(*ctx.db, run_id, child->pid);
  (void)run_set_state(*ctx.db, run_id, "working");
  live->started_at_ms.store(now_ms());
  {
    std::lock_guard g(live->program_lock);
    live->program = child;
    live->input = feed;
  }
  live->conversation_open.store(false);
  auto shared_ctx = std::make_shared<EngineContext>(ctx);
  try {
    server_thread_start("codex-" + std::to_string(run_id),
                        [shared_ctx, live, child] { codex_server_messages_read(shared_ctx, live, child); });
  } catch (const std::system_error& e) {
    (void)job_object_terminate(child->job);
    return std::unexpected(ThreadOpenError{K::server, e.what()});
  }
  Json client = Json::object();
  client["name"] = "tollivane";
  client["title"] = "Tollivane";
  client["version"] = "0.1.0";
  if (auto hello = codex_server_request(*live, "initialize", Json{{"clientInfo", client}}); !hello)
    return std::unexpected(ThreadOpenError{K::server, hello.error()});
  if (auto ready = codex_server_write(*live, Json{{"method", "initialized"}}); !ready)
    return std::unexpected(ThreadOpenError{K::server, ready.error().display()});
  return {};
}

// ---- The turn ----

struct TurnEnd {
  std::optional<Json> note;
  ThreadOpenError::Kind kind = ThreadOpenError::Kind::other;
  std::string text;
};

std::optional<std::string> thread_id_of(CodexLive& live) {
  std::lock_guard g(live.status_lock);
  return live.session_id;
}

std::string program_errors(CodexLive& live) {
  std::shared_ptr<RunningChild> child;
  {
    std::lock_guard g(live.program_lock);
    child = live.program;
  }
  if (!child) return {};
  std::string out;
  for (const std::string& l : child->output->stderr_tail()) out += (out.empty() ? "" : "\n") + l;
  return codex_log_error_pick(out);
}

std::string first_not_blank(std::initializer_list<std::string_view> texts, std::string_view otherwise) {
  for (std::string_view t : texts)
    if (!text_trim(t).empty()) return std::string(t);
  return std::string(otherwise);
}

void codex_server_turn_run(std::shared_ptr<EngineContext> shared_ctx, std::shared_ptr<CodexLive> live,
                           std::string prompt_id, std::string prompt_text, std::string to_send,
                           std::vector<std::string> pictures) {
  EngineContext& ctx = *shared_ctx;
  Db& db = *ctx.db;
  const int64_t run_id = live->run_id;
  using K = ThreadOpenError::Kind;
  auto [waiter, wait] = channel_make<Json>();
  {
    std::lock_guard g(live->state->turn_lock);
    live->state->turn_waiter = std::move(waiter);
  }
  TurnEnd end;
  auto opened = codex_server_thread_open(ctx, live);
  if (!opened) {
    end.kind = opened.error().kind;
    end.text = opened.error().text;
  } else if (live->stop_asked.load()) {
    end.note = Json{{"turn", {{"status", "interrupted"}}}};
  } else {
    Json input = Json::array();
    input.push_back(Json{{"type", "text"}, {"text", to_send}, {"text_elements", Json::array()}});
    for (const std::string& p : pictures) input.push_back(Json{{"type", "localImage"}, {"path", p}});
    const ModelChoice now = run_effective_settings(live->settings);
    Json params = Json::object();
    params["threadId"] = thread_id_of(*live).value_or("");
    params["input"] = std::move(input);
    params["approvalPolicy"] = "untrusted";
    params["approvalsReviewer"] = "user";
    params["sandboxPolicy"] = Json{{"type", "dangerFullAccess"}};
    if (auto m = text_trimmed_or_none(now.model)) params["model"] = *now.model;
    if (auto e = text_trimmed_or_none(now.effort); e && codex_effort_plain(*now.effort)) params["effort"] = *now.effort;
    if (now.speed) params["serviceTier"] = *now.speed;
    {
      std::lock_guard g(live->state->said_lock);
      live->state->turn_usage.reset();
    }
    auto started = codex_server_request(*live, "turn/start", params);
    if (!started) {
      end.kind = started.error().find("active writer") != std::string::npos ? K::elsewhere : K::other;
      end.text = started.error();
    } else {
      if (const Json& id = json_member(json_member(*started, "turn"), "id"); id.is_string()) {
        std::lock_guard g(live->state->turn_lock);
        live->state->turn_id = id.get<std::string>();
      }
      run_event_note(db, run_id, run_kind::prompt, prompt_id, codex_prompt_body(prompt_id, prompt_text));
      (void)prompt_set_stage(db, prompt_id, "confirmed", "");
      (void)attachments_set_state(db, prompt_id, std::nullopt, "arrived", "");
      run_changed_notify(ctx, run_id);
      if (live->stop_asked.load()) (void)codex_server_interrupt(*live);
      end.note = wait.recv();
      if (!end.note) end.kind = K::other;
    }
  }
  // The end of the turn, on every path.
  {
    std::lock_guard g(live->state->turn_lock);
    live->state->turn_waiter.reset();
    live->state->turn_id.reset();
  }
  {
    std::lock_guard g(live->state->approvals_lock);
    live->state->approvals.clear();
  }
  std::string said, last_error;
  std::optional<Json> usage_taken;
  {
    std::lock_guard g(live->state->said_lock);
    said = std::exchange(live->state->said_buffer, {});
    if (!text_trim(said).empty()) live->state->last_said = std::string(text_trim(said));
  }
  if (!text_trim(said).empty())
    run_event_note(db, run_id, "said", std::nullopt, codex_said_body(text_trim(said), std::nullopt));
  std::string result;
  {
    std::lock_guard g(live->state->said_lock);
    result = live->state->last_said;
    usage_taken = std::exchange(live->state->turn_usage, std::nullopt);
    last_error = live->state->last_error;
  }
  const Json usage = usage_taken.value_or(Json(nullptr));
  const bool stopping = live->stop_asked.load() || live->stop_after_asked.load();

  TurnOutcome outcome;
  if (!end.note) {
    const std::string errors = program_errors(*live);
    std::string note, shown;
    std::optional<std::string_view> why;
    if (end.kind == K::elsewhere) {
      note = std::string(kCodexOpenElsewhere) + "\n\n" + end.text;
      shown = std::string(kCodexOpenElsewhere) + " Codex said: " + end.text;
      why = "open_elsewhere";
    } else if (end.kind == K::other) {
      const std::string x = first_not_blank({end.text, last_error, errors}, kNoAnswer);
      note = std::string(kNotTakenSaid) + x;
      shown = note;
    } else {
      const std::string x = text_trim(end.text).empty() ? errors : end.text;
      note = std::string(kServerFailed) + "\n\n" + x;
      shown = std::string(kServerFailed) + " Codex said: " + x;
      why = "server_failed";
    }
    run_event_note(db, run_id, run_kind::turn_end, std::nullopt, codex_failed_turn_body(shown, why));
    if (auto prompts = prompts_of_run(db, run_id)) {
      for (const RunPrompt& p : *prompts)
        if (p.id == prompt_id && p.stage != "confirmed") (void)prompt_set_stage(db, prompt_id, "failed", shown);
    }
    outcome.text = note;
    if (end.kind == K::server || (end.kind == K::other && text_trim(end.text).empty())) outcome.code = "died";
    outcome.failed = true;
  } else {
    const Json& turn = json_member(*end.note, "turn");
    const std::string status = member_text(turn, "status");
    Json body = Json::object();
    body["type"] = "result";
    if (status == "completed") {
      body["subtype"] = "success";
      body["is_error"] = false;
      body["result"] = result;
      body["usage"] = usage;
      body["num_turns"] = 1;
      outcome.text = result;
      outcome.ended_well = true;
    } else if (status == "interrupted") {
      body["subtype"] = "error_during_execution";
      body["is_error"] = false;
      body["result"] = result;
      body[stopping ? "stopped" : "refused"] = true;
      body["usage"] = usage;
      outcome.text = result;
    } else {
      const Json error = member_or_null(turn, "error");
      const Json& info = json_member(error, "codexErrorInfo");
      if (info.is_object() && !info.empty())
        outcome.code = info.begin().key();
      else if (info.is_string() && !info.get_ref<const std::string&>().empty())
        outcome.code = info.get<std::string>();
      const std::string text = codex_turn_error_text(error, last_error);
      body["subtype"] = "error_during_execution";
      body["is_error"] = true;
      body["result"] = text;
      body["num_turns"] = 1;
      body["usage"] = usage;
      outcome.text = text;
      outcome.failed = true;
    }
    run_event_note(db, run_id, run_kind::turn_end, std::nullopt, body);
  }
  run_changed_notify(ctx, run_id);
  if (!codex_run_is_live(ctx, *live)) outcome.failed = false;  // ended on purpose: nothing to retry
  (void)retry_after_failure(ctx, run_id, "codex", outcome);
  codex_turn_context_read(ctx, *live, prompt_id, outcome.ended_well, outcome.text);
}

// ---- The reader ----

bool kind_passes(const PermitState& mode, PermitKind kind) {
  return std::find(mode.unasked.begin(), mode.unasked.end(), kind) != mode.unasked.end();
}

// A command that ran without an approval request, checked after the fact.
void command_unasked_check(EngineContext& ctx, CodexLive& live, const Json& item) {
  Db& db = *ctx.db;
  const CommandShape shape = codex_command_shape(codex_command_text(json_member(item, "command")));
  const Json input = Json{{"command", shape.command}};
  const PermitKind kind = permit_blocked_path(shape.shell, input, Json::object(), live.scope);
  const bool granted = kind == PermitKind::read_outside && session_grant_has(db, live.run_id).value_or(false);
  // What touches the repository's controls or the engine's data is never let through by a mode.
  const bool lets = !permit_request_guarded(shape.shell, input, live.scope) &&
                    (kind_passes(codex_permit_state(db, live.cwd), kind) || granted);
  Json body = Json::object();
  body["tool"] = std::string(shape.shell);
  body["input"] = input;
  body["group"] = std::string(permit_kind_text(kind));
  body["lets"] = lets;
  run_event_note(db, live.run_id, "ran_unasked", std::nullopt, body);
  if (lets) return;
  const std::string subject = shape.command.empty() ? "a command the studio could not read" : shape.command;
  run_event_note(db, live.run_id, "cli_warned", std::nullopt,
                 codex_warned_body("Tollivane",
                                   "Codex ran a command without asking the studio, and your mode of "
                                   "permission does not let it through, so the turn was stopped: " +
                                       subject));
  live.stop_asked.store(true);
  (void)codex_server_interrupt(live);
}

void codex_server_items_read(EngineContext& ctx, CodexLive& live, const Json& item, const std::string& line) {
  Db& db = *ctx.db;
  const int64_t run_id = live.run_id;
  const std::string id = member_text(item, "id");
  const std::string type = member_text(item, "type");
  const std::string status = member_text(item, "status");
  static constexpr std::array<std::string_view, 7> kQuiet = {"plan",         "userMessage",       "hookPrompt",
                                                             "imageView",    "contextCompaction", "enteredReviewMode",
                                                             "exitedReviewMode"};
  if (type == "commandExecution") {
    if (status != "declined") {
      bool asked = false;
      {
        std::lock_guard g(live.state->approvals_lock);
        asked = std::find(live.state->asked_items.begin(), live.state->asked_items.end(), id) != live.state->asked_items.end();
      }
      if (!asked) command_unasked_check(ctx, live, item);
    }
    const Json& code = json_member(item, "exitCode");
    auto n = code.is_number_integer() ? json_int64(code) : std::nullopt;
    const bool is_error = (n && *n != 0) || status == "failed" || status == "declined";
    const std::string text =
        status == "declined" ? std::string("Not allowed: the command did not run.") : member_text(item, "aggregatedOutput");
    codex_tool_result_event(db, run_id, id, is_error, text);
  } else if (type == "fileChange") {
    {
      std::lock_guard g(live.state->changes_lock);
      live.state->file_changes.erase(id);
    }
    const Json& changes = json_member(item, "changes");
    if (!changes.is_array()) return;
    for (size_t i = 0; i < changes.size(); ++i) {
      const std::string use = id + "-" + std::to_string(i);
      Json input = Json::object();
      input["file_path"] = member_text(changes[i], "path");
      input["kind"] = member_or_null(changes[i], "kind");
      codex_tool_use_event(db, run_id, use, "Edit", std::move(input));
      if (status == "completed") continue;
      if (status == "declined")
        codex_tool_result_event(db, run_id, use, true, "Not allowed: the file was not changed.");
      else
        codex_tool_result_event(db, run_id, use, true, "The change was not made (" + status + ").");
    }
  } else if (type == "mcpToolCall") {
    const CodexToolOutcome outcome = codex_mcp_outcome(item);
    codex_tool_result_event(db, run_id, id, outcome.is_error, outcome.content);
  } else if (type == "webSearch") {
    codex_tool_use_event(db, run_id, id, "WebSearch", Json{{"query", codex_search_query(item)}});
    codex_tool_result_event(db, run_id, id, false, codex_search_results(item));
  } else if (type == "reasoning") {
    std::string text = codex_text_parts_join(item, "summary");
    if (text_trim(text).empty()) text = codex_text_parts_join(item, "content");
    if (!text_trim(text).empty()) run_event_note(db, run_id, "thinking", std::nullopt, Json{{"text", text}});
  } else if (type == "agentMessage") {
    const std::string text = member_text(item, "text");
    {
      std::lock_guard g(live.state->said_lock);
      live.state->said_buffer.clear();
      if (!text_trim(text).empty()) live.state->last_said = text;
    }
    if (!text_trim(text).empty())
      run_event_note(db, run_id, "said", std::nullopt, codex_said_body(text, std::nullopt));
  } else if (one_of(kQuiet, type)) {
    return;
  } else {
    run_event_note_text(db, run_id, "unknown", std::nullopt, line);
  }
}

void mark_waiting_input(EngineContext& ctx, int64_t run_id, const Json& payload) {
  (void)run_set_state(*ctx.db, run_id, "waiting_input");
  run_event_note(*ctx.db, run_id, run_kind::ask_about, std::nullopt, payload);
  run_changed_notify(ctx, run_id);
}

void codex_server_approval_handle(EngineContext& ctx, CodexLive& live, const Json& message) {
  const Json& params = json_member(message, "params");
  const std::string method = member_text(message, "method");
  const std::string key = request_key_make("codex", static_cast<uint64_t>(live.started_at_ms.load()),
                                           member_or_null(message, "id"));
  const Json control = codex_approval_control_request(*ctx.db, live, message, key);
  {
    std::lock_guard g(live.state->approvals_lock);
    live.state->approvals[key] = CodexPendingRequest{method, member_or_null(message, "id"), params.is_object() ? params : Json::object()};
  }
  const bool stopping = live.stop_after_asked.load() || live.stop_asked.load();
  CodexGateOutcome decided = codex_permission_request_handle(ctx, live, control, stopping);
  switch (decided.kind) {
    case CodexGateOutcome::Kind::answer:
      if (codex_server_answer(live, key, decided.answer)) {
        Json body = decided.info;
        body["response"] = decided.answer;
        run_event_note(*ctx.db, live.run_id, run_kind::auto_answer, std::nullopt, body);
        run_changed_notify(ctx, live.run_id);
      } else {
        mark_waiting_input(ctx, live.run_id, decided.info);
      }
      return;
    case CodexGateOutcome::Kind::ask:
      mark_waiting_input(ctx, live.run_id, decided.info);
      return;
    case CodexGateOutcome::Kind::person:
      if (method == "mcpServer/elicitation/request" && stopping) {
        (void)codex_server_answer(live, key, Json{{"behavior", "deny"}, {"interrupt", true}});
        return;
      }
      (void)run_set_state(*ctx.db, live.run_id, "waiting_input");
      run_changed_notify(ctx, live.run_id);
      return;
  }
}

void request_refuse(CodexLive& live, const Json& id) {
  Json error = Json::object();
  error["code"] = -32601;
  error["message"] = "not offered by Tollivane";
  Json reply = Json::object();
  reply["id"] = id;
  reply["error"] = std::move(error);
  (void)codex_server_write(live, reply);
}

void server_request_read(EngineContext& ctx, CodexLive& live, const Json& message, const std::string& line,
                         const std::string& method) {
  run_event_note_text(*ctx.db, live.run_id, run_kind::codex, std::nullopt, line);
  const bool approval = method == "item/commandExecution/requestApproval" ||
                        method == "item/fileChange/requestApproval" || method == "item/permissions/requestApproval" ||
                        (method == "mcpServer/elicitation/request" &&
                         codex_elicitation_is_tool_approval(json_member(message, "params")));
  if (approval)
    codex_server_approval_handle(ctx, live, message);
  else
    request_refuse(live, message["id"]);
}

int64_t usage_figure(const Json& v) {
  if (!v.is_number_integer()) return 0;
  return json_int64(v).value_or(0);
}

void token_usage_read(CodexLive& live, const Json& params) {
  const Json& usage = json_member(params, "tokenUsage");
  const Json& last = json_member(usage, "last");
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kPairs = {{
      {"input_tokens", "inputTokens"},
      {"cached_input_tokens", "cachedInputTokens"},
      {"cache_write_input_tokens", "cacheWriteInputTokens"},
      {"output_tokens", "outputTokens"},
      {"reasoning_output_tokens", "reasoningOutputTokens"},
  }};
  {
    std::lock_guard g(live.state->said_lock);
    if (!live.state->turn_usage) live.state->turn_usage = Json::object();
    Json& total = *live.state->turn_usage;
    for (const auto& [mine, theirs] : kPairs)
      total[std::string(mine)] = usage_figure(json_member(total, mine)) + usage_figure(json_member(last, theirs));
  }
  std::lock_guard g(live.status_lock);
  if (const Json& input = json_member(last, "inputTokens"); input.is_number_integer())
    if (auto n = json_int64(input)) live.weight.context_tokens = *n;
  if (const Json& window = json_member(usage, "modelContextWindow"); window.is_number_integer())
    if (auto n = json_int64(window)) live.weight.context_window = *n;
}

void notification_read(EngineContext& ctx, CodexLive& live, const std::string& method, const Json& params,
                       const std::string& line) {
  Db& db = *ctx.db;
  const int64_t run_id = live.run_id;
  const bool raw = method == "error" || method == "item/started" || method == "item/completed" ||
                   method == "turn/started" || method == "turn/completed";
  if (raw) run_event_note_text(db, run_id, run_kind::codex, std::nullopt, line);
  if (method == "error") {
    const std::string text = codex_turn_error_text(json_member(params, "error"), "");
    run_event_note(db, run_id, "cli_warned", std::nullopt, codex_warned_body("Codex", text));
    std::lock_guard g(live.state->said_lock);
    live.state->last_error = text;
  } else if (method == "item/started") {
    const Json& item = json_member(params, "item");
    const std::string id = member_text(item, "id");
    const std::string type = member_text(item, "type");
    if (type == "commandExecution") {
      const CommandShape shape = codex_command_shape(member_text(item, "command"));
      codex_tool_use_event(db, run_id, id, std::string(shape.shell), Json{{"command", shape.command}});
    } else if (type == "mcpToolCall") {
      codex_tool_use_event(db, run_id, id, "mcp__" + member_text(item, "server") + "__" + member_text(item, "tool"),
                    member_or_null(item, "arguments"));
    } else if (type == "fileChange") {
      std::lock_guard g(live.state->changes_lock);
      live.state->file_changes[id] = member_or_null(item, "changes");
    }
  } else if (method == "item/completed") {
    codex_server_items_read(ctx, live, member_or_null(params, "item"), line);
  } else if (method == "turn/started") {
    if (const Json& id = json_member(json_member(params, "turn"), "id"); id.is_string()) {
      std::lock_guard g(live.state->turn_lock);
      live.state->turn_id = id.get<std::string>();
    }
  } else if (method == "turn/completed") {
    std::optional<Sender<Json>> waiter;
    {
      std::lock_guard g(live.state->turn_lock);
      waiter = std::exchange(live.state->turn_waiter, std::nullopt);
    }
    if (waiter) waiter->send(params);
  } else if (method == "serverRequest/resolved") {
    const Json request_id = member_or_null(params, "requestId");
    bool none_left = false;
    {
      std::lock_guard g(live.state->approvals_lock);
      std::erase_if(live.state->approvals, [&](const auto& e) { return e.second.id == request_id; });
      none_left = live.state->approvals.empty();
    }
    if (none_left && live.turn.load()) (void)run_set_state(db, run_id, "working");
  } else if (method == "item/agentMessage/delta") {
    const Json& delta = json_member(params, "delta");
    if (!delta.is_string()) return;
    const std::string& piece = delta.get_ref<const std::string&>();
    {
      std::lock_guard g(live.state->said_lock);
      live.state->said_buffer += piece;
    }
    {
      std::lock_guard g(live.status_lock);
      live.partial += piece;
    }
    if (piece.find('\n') == std::string::npos && !piece.ends_with('.')) return;
  } else if (method == "thread/tokenUsage/updated") {
    token_usage_read(live, params);
  } else {
    return;
  }
  run_changed_notify(ctx, run_id);
}

void server_line_read(EngineContext& ctx, CodexLive& live, const std::string& line) {
  auto parsed = json_parse(line);
  if (!parsed) {
    run_event_note(*ctx.db, live.run_id, "broken", std::nullopt, Json{{"line", line}});
    return;
  }
  const Json& v = *parsed;
  if (!v.is_object()) return;
  const std::string method = member_text(v, "method");
  const Json id = member_or_null(v, "id");
  if (method.empty()) {
    // A response: it goes to the caller waiting under its id, if any still waits.
    rpc_reply_deliver(live.state->pending_lock, live.state->pending, id, v);
    return;
  }
  if (!id.is_null()) {
    server_request_read(ctx, live, v, line, method);
    return;
  }
  notification_read(ctx, live, method, json_member(v, "params"), line);
}

}  // namespace

Result<void> codex_server_write(CodexLive& live, const Json& message) {
  std::shared_ptr<ProgramFeed> input;
  {
    std::lock_guard g(live.program_lock);
    input = live.input;
  }
  if (!input) return fail("Codex is not running");
  return input->send(json_dump(message) + "\n");
}

Result<void> codex_server_request_send(CodexLive& live, std::string_view method, const Json& params) {
  Json message = Json::object();
  message["id"] = live.next_request_id.fetch_add(1) + 1;
  message["method"] = std::string(method);
  message["params"] = params;
  return codex_server_write(live, message);
}

std::expected<Json, std::string> codex_server_request(CodexLive& live, std::string_view method, const Json& params,
                                                      std::chrono::milliseconds wait) {
  const uint64_t id = live.next_request_id.fetch_add(1) + 1;
  auto [slot, reply] = channel_make<Json>();
  {
    std::lock_guard g(live.state->pending_lock);
    live.state->pending.insert_or_assign(id, std::move(slot));
  }
  auto forget = [&] {
    std::lock_guard g(live.state->pending_lock);
    live.state->pending.erase(id);
  };
  Json message = Json::object();
  message["id"] = id;
  message["method"] = std::string(method);
  message["params"] = params;
  if (auto written = codex_server_write(live, message); !written) {
    forget();
    return std::unexpected(written.error().display());
  }
  auto answer = reply.recv_until(std::chrono::steady_clock::now() + wait);
  if (!answer) {
    forget();
    return std::unexpected("Codex did not answer " + std::string(method));
  }
  const Json& error = json_member(*answer, "error");
  if (!error.is_null()) {
    const Json& text = json_member(error, "message");
    return std::unexpected(text.is_string() ? text.get<std::string>() : json_dump(error));
  }
  return member_or_null(*answer, "result");
}

std::expected<void, ThreadOpenError> codex_server_thread_open(EngineContext& ctx,
                                                              const std::shared_ptr<CodexLive>& live) {
  using K = ThreadOpenError::Kind;
  bool running = false;
  {
    std::lock_guard g(live->program_lock);
    running = live->program != nullptr;
  }
  if (running && live->conversation_open.load()) return {};
  if (!running) {
    if (auto started = program_start(ctx, live); !started) return started;
  }
  const int64_t run_id = live->run_id;
  const std::optional<std::string> thread = thread_id_of(*live);
  const ModelChoice now = run_effective_settings(live->settings);
  const HelpersBrief helpers =
      helpers_brief_text(ctx, "codex", live->exec ? "exec" : "server", live->options.helper, thread);
  const ProjectInstructions pointer = project_instructions_text("codex", live->cwd);
  const std::string instructions = text_join_sections(helpers.text, pointer.text);
  Json params = Json::object();
  params["cwd"] = live->cwd;
  params["approvalPolicy"] = "untrusted";
  params["approvalsReviewer"] = "user";
  params["sandbox"] = "danger-full-access";
  if (text_trimmed_or_none(now.model)) params["model"] = *now.model;
  if (now.speed) params["serviceTier"] = *now.speed;
  if (!instructions.empty()) params["developerInstructions"] = instructions;
  if (thread) {
    params["threadId"] = *thread;
    params["excludeTurns"] = true;
  }
  const std::string method = thread ? "thread/resume" : "thread/start";
  auto result = codex_server_request(*live, method, params);
  if (!result) {
    const K kind = result.error().find("active writer") != std::string::npos ? K::elsewhere : K::other;
    return std::unexpected(ThreadOpenError{kind, result.error()});
  }
  std::optional<std::string> id = thread;
  if (const Json& got = json_member(json_member(*result, "thread"), "id"); got.is_string() && !got.get_ref<const std::string&>().empty())
    id = got.get<std::string>();
  else if (!thread)
    return std::unexpected(ThreadOpenError{K::other, "Codex gave the thread no id"});
  {
    std::lock_guard g(live->status_lock);
    live->session_id = id;
  }
  run_event_studio_added(ctx, run_id, !helpers.text.empty(), helpers.way);
  run_event_instructions_file(ctx, run_id, pointer.file);
  bool change_waits = false;
  {
    std::lock_guard g(live->state->change_lock);
    change_waits = live->state->change_to_confirm.has_value();
  }
  (void)run_update_identity(*ctx.db, run_id, *id, change_waits ? "" : member_text(*result, "model"), "", "");
  speed_reported(ctx, *live, *result);
  live->conversation_open.store(true);
  return {};
}

std::expected<void, Refused> codex_server_turn_begin(EngineContext& ctx, const std::shared_ptr<CodexLive>& live,
                                                     const std::string& prompt_id, const std::string& text,
                                                     std::string to_send, std::vector<std::string> pictures) {
  Db& db = *ctx.db;
  const int64_t run_id = live->run_id;
  live->stop_asked.store(false);
  live->stop_after_asked.store(false);
  {
    std::lock_guard g(live->state->said_lock);
    live->state->said_buffer.clear();
    live->state->last_said.clear();
    live->state->last_error.clear();
  }
  {
    std::lock_guard g(live->state->approvals_lock);
    live->state->asked_items.clear();
  }
  {
    std::lock_guard g(live->status_lock);
    live->partial.clear();
  }
  {
    std::lock_guard g(live->prompt_lock);
    live->prompt_id = prompt_id;
  }
  (void)run_set_state(db, run_id, "working");
  (void)prompt_set_stage(db, prompt_id, "written", "");
  (void)attachments_set_state(db, prompt_id, std::nullopt, "sent", "");
  run_changed_notify(ctx, run_id);
  auto shared_ctx = std::make_shared<EngineContext>(ctx);
  try {
    server_thread_start("codex-turn-" + std::to_string(run_id),
                        [shared_ctx, live, prompt_id, text, to_send = std::move(to_send),
                         pictures = std::move(pictures)]() mutable {
                          codex_server_turn_run(shared_ctx, live, prompt_id, text, std::move(to_send),
                                                std::move(pictures));
                        });
  } catch (const std::system_error& e) {
    Refused why = refused::CouldNotStart{e.what()};
    (void)prompt_set_stage(db, prompt_id, "failed", run_error_text(why));
    live->turn.store(false);
    (void)run_set_state(db, run_id, "ready");
    run_changed_notify(ctx, run_id);
    return std::unexpected(std::move(why));
  }
  return {};
}

Result<void> codex_server_interrupt(CodexLive& live) {
  const std::optional<std::string> thread = thread_id_of(live);
  if (!thread) return fail("no thread");
  std::optional<std::string> turn;
  {
    std::lock_guard g(live.state->turn_lock);
    turn = live.state->turn_id;
  }
  if (!turn) return fail("no turn");
  return codex_server_request_send(live, "turn/interrupt", Json{{"threadId", *thread}, {"turnId", *turn}});
}

std::expected<void, Refused> codex_server_answer(CodexLive& live, const std::string& key, const Json& answer) {
  std::optional<CodexPendingRequest> pending;
  {
    std::lock_guard g(live.state->approvals_lock);
    auto it = live.state->approvals.find(key);
    if (it != live.state->approvals.end()) {
      pending = std::move(it->second);
      live.state->approvals.erase(it);
    }
  }
  if (!pending) return std::unexpected(Refused::bad_request("Codex asks nothing under " + key + " now"));
  const bool allowed = json_member(answer, "behavior") == "allow";
  const bool interrupt =
      json_member(answer, "interrupt") == true || live.stop_asked.load() || live.stop_after_asked.load();
  const std::string& method = pending->method;
  const Json& params = pending->params;
  Json result = Json::object();
  if (method == "mcpServer/elicitation/request") {
    if (interrupt) {
      result["action"] = "cancel";
    } else if (!allowed) {
      result["action"] = "decline";
    } else {
      result["action"] = "accept";
      result["content"] = Json::object();
      const Json& persist = json_member(json_member(params, "_meta"), "persist");
      if (persist.is_array() && std::find(persist.begin(), persist.end(), Json("session")) != persist.end())
        result["_meta"] = Json{{"persist", "session"}};
    }
  } else if (method == "item/permissions/requestApproval") {
    Json granted = Json::object();
    if (const Json& asked = json_member(params, "permissions"); allowed && asked.is_object())
      for (const auto& [k, v] : asked.items())
        if (!v.is_null()) granted[k] = v;
    result["permissions"] = std::move(granted);
    result["scope"] = "turn";
  } else {
    result["decision"] = allowed ? "accept" : interrupt ? "cancel" : "decline";
  }
  Json reply = Json::object();
  reply["id"] = pending->id;
  reply["result"] = std::move(result);
  if (auto written = codex_server_write(live, reply); !written)
    return std::unexpected(refused::CouldNotWrite{written.error().display()});

  // The owner's own words reach the turn, so that Codex knows why and does not try again.
  const Json& message = json_member(answer, "message");
  if (allowed || interrupt || !message.is_string()) return {};
  const std::string why(text_trim(message.get<std::string>()));
  if (why.empty() || why == kOwnerRefused) return {};
  std::string what;
  if (method == "mcpServer/elicitation/request") {
    const Json& m = json_member(params, "message");
    what = m.is_string() ? m.get<std::string>() : "the tool call asked for";
  } else if (method == "item/fileChange/requestApproval") {
    Json changes;
    {
      std::lock_guard g(live.state->changes_lock);
      auto it = live.state->file_changes.find(member_text(params, "itemId"));
      if (it != live.state->file_changes.end()) changes = it->second;
    }
    const auto paths = codex_change_paths(changes);
    what = "the change of ";
    for (size_t i = 0; i < paths.size(); ++i) what += (i ? ", " : "") + paths[i];
  } else if (method == "item/commandExecution/requestApproval") {
    what = codex_command_shape(codex_command_text(member_or_null(params, "command"))).command;
  } else {
    what = "the permission asked for";
  }
  const std::optional<std::string> thread = thread_id_of(live);
  std::optional<std::string> turn;
  {
    std::lock_guard g(live.state->turn_lock);
    turn = live.state->turn_id;
  }
  if (!thread || !turn) return {};
  Json input = Json::object();
  input["type"] = "text";
  input["text"] = "[Tollivane] Not allowed: " + what + ". Why: " + why;
  input["text_elements"] = Json::array();
  Json steer = Json::object();
  steer["threadId"] = *thread;
  steer["expectedTurnId"] = *turn;
  steer["input"] = Json::array({std::move(input)});
  (void)codex_server_request_send(live, "turn/steer", steer);
  return {};
}

void codex_server_messages_read(std::shared_ptr<EngineContext> ctx, std::shared_ptr<CodexLive> live,
                                std::shared_ptr<RunningChild> child) {
  const std::optional<ChildMessage::End> end =
      child_stdout_read(*child, [&](const std::string& line) { server_line_read(*ctx, *live, line); });
  if (end) {
    run_event_note(*ctx->db, live->run_id, "codex_exit", std::nullopt,
                   Json{{"code", end->exit_known ? Json(end->exit_code) : Json(nullptr)}});
  }
  // Only the program this reader belongs to is let go: a newer one of the run is left alone.
  std::shared_ptr<ProgramFeed> input;
  {
    std::lock_guard g(live->program_lock);
    if (live->program != child) return;
    live->program.reset();
    input = std::exchange(live->input, nullptr);
  }
  if (input) input->abort();
  live->conversation_open.store(false);
  {
    std::lock_guard g(live->state->pending_lock);
    live->state->pending.clear();
  }
  {
    std::lock_guard g(live->state->approvals_lock);
    live->state->approvals.clear();
  }
  std::lock_guard g(live->state->turn_lock);
  live->state->turn_waiter.reset();
}

bool codex_elicitation_is_tool_approval(const Json& params) {
  const Json& schema = json_member(params, "requestedSchema");
  const Json& required = json_member(schema, "required");
  const Json& properties = json_member(schema, "properties");
  return json_member(params, "mode") == "form" &&
         json_member(json_member(params, "_meta"), "codex_approval_kind") == "mcp_tool_call" &&
         !text_trim(member_text(params, "message")).empty() && !text_trim(member_text(params, "serverName")).empty() &&
         json_member(schema, "type") == "object" && properties.is_object() && properties.empty() &&
         (required.is_null() || (required.is_array() && required.empty())) && codex_elicitation_schema_plain(schema);
}

Json codex_approval_control_request(Db& db, CodexLive& live, const Json& message, const std::string& key) {
  const Json& raw = json_member(message, "params");
  const Json params = raw.is_object() ? raw : Json::object();
  const std::string method = member_text(message, "method");
  const std::string item_id = member_text(params, "itemId");
  {
    std::lock_guard g(live.state->approvals_lock);
    live.state->asked_items.push_back(item_id);
  }
  const std::string cwd = member_text(params, "cwd");
  const bool outside = !cwd.empty() && !path_inside_project(permit_scope_shell(live.scope), cwd);
  std::string tool;
  Json input = Json::object();
  const Json meta = json_member(params, "_meta").is_object() ? params["_meta"] : Json::object();
  const Json& persist = json_member(meta, "persist");
  const bool for_session = persist.is_array() && std::find(persist.begin(), persist.end(), Json("session")) != persist.end();
  if (method == "mcpServer/elicitation/request") {
    tool = "CodexMcpApproval";
    const Json display = json_member(meta, "tool_params_display").is_array() ? meta["tool_params_display"] : Json::array();
    auto kept_text = [&](std::string_view k) {
      const Json& v = json_member(meta, k);
      return v.is_string() && !text_trim(v.get_ref<const std::string&>()).empty() ? v : Json(nullptr);
    };
    Json app = nullptr;
    if (json_member(meta, "connector_id") == "computer-use" && !display.empty()) {
      for (const Json& d : display) {
        if (json_member(d, "name") != "app") continue;
        const Json& value = json_member(d, "value");
        if (value.is_string() && !text_trim(value.get_ref<const std::string&>()).empty()) app = value;
        break;
      }
    }
    input["server"] = member_or_null(params, "serverName");
    input["message"] = member_or_null(params, "message");
    input["tool"] = member_or_null(meta, "connector_name");
    input["connector"] = member_or_null(meta, "connector_id");
    input["app"] = app;
    input["risk"] = kept_text("riskLevel");
    input["about"] = kept_text("tool_description");
    input["details"] = display;
    input["for_session"] = for_session;
  } else if (method == "item/commandExecution/requestApproval") {
    const CommandShape shape = codex_command_shape(codex_command_text(member_or_null(params, "command")));
    tool = std::string(shape.shell);
    input["command"] = shape.command;
    input["description"] = member_or_null(params, "reason");
  } else if (method == "item/fileChange/requestApproval") {
    Json changes;
    {
      std::lock_guard g(live.state->changes_lock);
      auto it = live.state->file_changes.find(item_id);
      if (it != live.state->file_changes.end()) changes = it->second;
    }
    const auto records = codex_file_changes_tools(changes);
    if (records.empty()) {
      tool = "Edit";
      input["file_path"] = "";
      input["reason"] = member_or_null(params, "reason");
    } else {
      // The person sees the change the mode would not let through, with every file beside it.
      const PermitState mode = codex_permit_state(db, live.cwd);
      size_t chosen = 0;
      for (size_t i = 0; i < records.size(); ++i) {
        if (!kind_passes(mode, permit_blocked_path(records[i].first, records[i].second, Json::object(), live.scope))) {
          chosen = i;
          break;
        }
      }
      tool = records[chosen].first;
      input = records[chosen].second;
      input["files"] = codex_change_paths(changes);
    }
  } else {
    tool = "CodexPermissions";
    input["reason"] = member_or_null(params, "reason");
    input["permissions"] = member_or_null(params, "permissions");
  }
  Json request = Json::object();
  request["subtype"] = "can_use_tool";
  request["tool_name"] = tool;
  request["input"] = std::move(input);
  request["tool_use_id"] = item_id;
  request["codex"] = Json{{"method", method}, {"reason", member_or_null(params, "reason")}};
  if (method == "mcpServer/elicitation/request") {
    request["requires_user_interaction"] = true;
    request["description"] = member_or_null(params, "message");
    const Json& connector = json_member(meta, "connector_name");
    request["display_name"] = connector.is_string() && !text_trim(connector.get_ref<const std::string&>()).empty()
                                  ? connector
                                  : member_or_null(params, "serverName");
  }
  if (outside) request["decision_reason_type"] = "workingDir";
  Json control = Json::object();
  control["type"] = "control_request";
  control["request_id"] = key;
  control["request"] = std::move(request);
  return control;
}

}  // namespace tv
