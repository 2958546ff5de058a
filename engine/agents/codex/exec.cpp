// Codex turns and the exec way; see exec.h.
#include "engine/agents/codex/exec.h"
#include "engine/agents/codex/live.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/agents/claude/start.h"
#include "engine/agents/codex/bodies.h"
#include "engine/agents/codex/server.h"
#include "engine/agents/codex/start.h"
#include "engine/agents/codex/state.h"
#include "engine/base/args.h"
#include "engine/base/text.h"
#include "engine/base/thread_tally.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/permit/choices.h"
#include "engine/proc/child.h"
#include "engine/run/brief.h"
#include "engine/run/checks.h"
#include "engine/run/handoff.h"
#include "engine/run/live.h"
#include "engine/run/prompt.h"
#include "engine/run/queue.h"
#include "engine/run/retry.h"
#include "engine/run/stages.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "platform/thread_name.h"

namespace tv {

namespace {

namespace fs = std::filesystem;

struct ExecTable {
  std::mutex lock;
  std::vector<std::pair<uint64_t, std::vector<std::shared_ptr<RunningChild>>>> entries;  // guarded by lock
};

ExecTable& exec_table() {
  static ExecTable table;
  return table;
}

void codex_prompt_failed(EngineContext& ctx, int64_t run_id, const std::string& prompt_id, const std::string& note) {
  (void)prompt_set_stage(*ctx.db, prompt_id, "failed", note);
  run_changed_notify(ctx, run_id);
}

// A turn that could not start after the run was marked working: the run is ready again.
void codex_turn_release(EngineContext& ctx, CodexLive& live, bool was_working) {
  live.turn.store(false);
  if (was_working) (void)run_set_state(*ctx.db, live.run_id, "ready");
  run_changed_notify(ctx, live.run_id);
}

// ---- The reader of one exec turn ----

struct ExecTurn {
  std::string last_message;
  std::string last_error;
  bool ended = false;
  bool succeeded = false;
  std::string failure;
  std::optional<int32_t> exit_code;
};

std::string text_of(const Json& object, std::string_view key) {
  const Json& v = json_member(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

bool exit_code_error(const Json& code) {
  auto n = code.is_number_integer() ? json_int64(code) : std::nullopt;
  return n && *n != 0;
}

void exec_item(Db& db, int64_t run_id, const Json& item, bool completed, const std::string& line, ExecTurn& t) {
  const std::string id = text_of(item, "id");
  const std::string type = text_of(item, "type");
  if (type == "agent_message") {
    if (!completed) return;
    t.last_message = text_of(item, "text");
    run_event_note(db, run_id, "said", std::nullopt, codex_said_body(t.last_message, std::nullopt));
  } else if (type == "reasoning") {
    if (!completed) return;
    const std::string text = text_of(item, "text");
    if (!text_trim(text).empty()) run_event_note(db, run_id, "thinking", std::nullopt, Json{{"text", text}});
  } else if (type == "command_execution") {
    if (!completed) {
      codex_tool_use_event(db, run_id, id, "Bash", Json{{"command", text_of(item, "command")}});
      return;
    }
    codex_tool_result_event(db, run_id, id, exit_code_error(json_member(item, "exit_code")), text_of(item, "aggregated_output"));
  } else if (type == "file_change") {
    if (!completed) return;
    const Json& changes = json_member(item, "changes");
    if (!changes.is_array()) return;
    for (size_t i = 0; i < changes.size(); ++i) {
      Json input = Json::object();
      input["file_path"] = text_of(changes[i], "path");
      input["kind"] = json_member(changes[i], "kind");
      codex_tool_use_event(db, run_id, id + "-" + std::to_string(i), "Edit", std::move(input));
    }
  } else if (type == "mcp_tool_call") {
    if (!completed) {
      codex_tool_use_event(db, run_id, id, "mcp__" + text_of(item, "server") + "__" + text_of(item, "tool"),
                json_member(item, "arguments"));
      return;
    }
    const CodexToolOutcome outcome = codex_mcp_outcome(item);
    codex_tool_result_event(db, run_id, id, outcome.is_error, outcome.content);
  } else if (type == "web_search") {
    if (!completed) return;
    codex_tool_use_event(db, run_id, id, "WebSearch", Json{{"query", codex_search_query(item)}});
    codex_tool_result_event(db, run_id, id, false, codex_search_results(item));
  } else if (type == "error") {
    if (!completed) return;
    run_event_note(db, run_id, "cli_warned", std::nullopt, codex_warned_body("Codex", text_of(item, "message")));
  } else if (type == "todo_list") {
    return;
  } else if (completed) {
    run_event_note_text(db, run_id, "unknown", std::nullopt, line);
  }
}

void exec_line(EngineContext& ctx, CodexLive& live, const std::string& line, const std::string& prompt_id,
               const std::string& prompt_text, ExecTurn& t) {
  Db& db = *ctx.db;
  const int64_t run_id = live.run_id;
  auto parsed = json_parse(line);
  if (!parsed) {
    run_event_note(db, run_id, "broken", std::nullopt, Json{{"line", line}});
    return;
  }
  const Json& v = *parsed;
  run_event_note_text(db, run_id, run_kind::codex, std::nullopt, line);
  const std::string type = text_of(v, "type");
  if (type == "error") {
    const std::string text = text_of(v, "message");
    run_event_note(db, run_id, "cli_warned", std::nullopt, codex_warned_body("Codex", text));
    t.last_error = text;
  } else if (type == "turn.failed") {
    std::string text;
    if (const Json& m = json_member(json_member(v, "error"), "message"); m.is_string())
      text = m.get<std::string>();
    else if (const Json& m2 = json_member(v, "message"); m2.is_string())
      text = m2.get<std::string>();
    else
      text = std::string(kCodexStoppedWithError);
    run_event_note(db, run_id, run_kind::turn_end, std::nullopt, codex_failed_turn_body(text));
    t.ended = true;
    t.succeeded = false;
    t.failure = text;
  } else if (type == "turn.completed") {
    const Json& usage = json_member(v, "usage");
    if (auto input = json_member(usage, "input_tokens").is_number_integer() ? json_int64(usage["input_tokens"])
                                                                             : std::nullopt) {
      std::lock_guard g(live.status_lock);
      live.weight.context_tokens = *input;
    }
    Json body = Json::object();
    body["type"] = "result";
    body["subtype"] = "success";
    body["is_error"] = false;
    body["result"] = t.last_message;
    body["usage"] = v.is_object() && v.contains("usage") ? v["usage"] : Json(nullptr);
    body["num_turns"] = 1;
    run_event_note(db, run_id, run_kind::turn_end, std::nullopt, body);
    t.ended = true;
    t.succeeded = true;
  } else if (type == "thread.started") {
    const std::string thread = text_of(v, "thread_id");
    if (!thread.empty()) {
      {
        std::lock_guard g(live.status_lock);
        live.session_id = thread;
      }
      std::string model;
      bool change_waits = false;
      {
        std::lock_guard g(live.state->change_lock);
        change_waits = live.state->change_to_confirm.has_value();
      }
      if (!change_waits) model = run_effective_settings(live.settings).model.value_or("");
      (void)run_update_identity(db, run_id, thread, model, "", "");
    }
    run_event_note(db, run_id, run_kind::prompt, prompt_id, codex_prompt_body(prompt_id, prompt_text));
    (void)prompt_set_stage(db, prompt_id, "confirmed", "");
    (void)attachments_set_state(db, prompt_id, std::nullopt, "arrived", "");
  } else if (type == "turn.started") {
  } else if (type == "item.started" || type == "item.completed") {
    exec_item(db, run_id, json_member(v, "item"), type == "item.completed", line, t);
  } else {
    run_event_note_text(db, run_id, "unknown", std::nullopt, line);
  }
  run_changed_notify(ctx, run_id);
}

// Whether the owner stopped the turn: a stop asked after the turn's prompt.
bool codex_turn_stopped(Db& db, int64_t run_id) {
  auto c = db.lock();
  auto row = c->one(
      "SELECT kind FROM run_events WHERE run_id=?1 AND kind IN ('stop_asked','prompt') ORDER BY id DESC LIMIT 1",
      first_text, run_id);
  return row && *row && **row == "stop_asked";
}

// The made-up end of a turn whose program ended without one.
void exec_turn_broken_off(EngineContext& ctx, CodexLive& live, RunningChild& child, const std::string& prompt_id,
                          ExecTurn& t) {
  Db& db = *ctx.db;
  std::string stderr_text;
  for (const std::string& l : child.output->stderr_tail()) stderr_text += (stderr_text.empty() ? "" : "\n") + l;
  const bool elsewhere = stderr_text.find("already has an active writer") != std::string::npos;
  const std::string gist = codex_stderr_gist(stderr_text);
  if (elsewhere) {
    t.failure = std::string(kCodexOpenElsewhere) + "\n\n" + stderr_text;
  } else if (text_trim(stderr_text).empty() && !text_trim(t.last_error).empty()) {
    t.failure = t.last_error;
  } else if (!text_trim(stderr_text).empty()) {
    t.failure = stderr_text;
  } else if (t.exit_code) {
    t.failure = "Codex ended with code " + std::to_string(*t.exit_code) + " before the turn was over";
  } else {
    t.failure = "Codex ended before the turn was over";
  }
  run_event_note(db, live.run_id, run_kind::turn_end, std::nullopt,
                 codex_failed_turn_body(t.failure, elsewhere ? std::optional<std::string_view>("open_elsewhere")
                                                             : std::nullopt));
  auto prompts = prompts_of_run(db, live.run_id);
  if (!prompts) return;
  for (const RunPrompt& p : *prompts) {
    if (p.id != prompt_id || p.stage == "confirmed") continue;
    std::string note;
    if (elsewhere)
      note = std::string(kCodexOpenElsewhere) + " Codex said: " + gist;
    else if (!gist.empty())
      note = std::string(kCodexNotTaken) + ". Codex said: " + gist;
    else
      note = std::string(kCodexNotTaken);
    (void)prompt_set_stage(db, prompt_id, "failed", note);
  }
}

// Keeps the programs of the run's turns whose jobs still have processes.
void exec_leftovers_keep(CodexLive& live) {
  std::shared_ptr<RunningChild> taken;
  {
    std::lock_guard g(live.proc_lock);
    taken = std::exchange(live.current, nullptr);
  }
  std::lock_guard g(live.more_lock);
  std::erase_if(live.more, [](const auto& c) { return job_processes_list(c->job).empty(); });
  if (taken && !job_processes_list(taken->job).empty()) live.more.push_back(taken);
  codex_exec_processes_set(live.serial, live.more);
}

// ---- The model Codex used ----

std::optional<std::string> session_file_find(const std::string& home, const std::string& session_id) {
  const fs::path root = fs::path(home) / "sessions";
  const std::string suffix = session_id + ".jsonl";
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return std::nullopt;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    if (it.depth() > 4) {
      it.disable_recursion_pending();
      continue;
    }
    const auto status = it->symlink_status(ec);
    if (ec || fs::is_directory(status) || fs::is_symlink(status)) continue;
    if (it->path().filename().string().ends_with(suffix)) return it->path().string();
  }
  return std::nullopt;
}

struct TurnContext {
  std::string model;
  std::optional<std::string> effort;
};

// The newest turn context line of what the session file gained since the last read.
std::optional<TurnContext> turn_context_newest(CodexLive& live, const std::string& session_id) {
  std::lock_guard g(live.file_lock);
  if (!live.session_file) {
    if (!live.home) return std::nullopt;
    live.session_file = session_file_find(*live.home, session_id);
    live.file_offset = 0;
    if (!live.session_file) return std::nullopt;
  }
  std::ifstream in(*live.session_file, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(live.file_offset);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  const size_t last = bytes.rfind('\n');
  if (last == std::string::npos) return std::nullopt;
  bytes.resize(last + 1);
  live.file_offset += static_cast<int64_t>(bytes.size());
  const std::string text = utf8_lossy(bytes);
  size_t end = text.size() - 1;  // the last line feed
  while (true) {
    const size_t start = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    std::string_view line(text.data() + from, end - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("\"turn_context\"") != std::string_view::npos) {
      auto v = json_parse(line);
      if (v && json_member(*v, "type") == "turn_context") {
        const Json& payload = json_member(*v, "payload");
        if (const Json& model = json_member(payload, "model"); model.is_string()) {
          TurnContext found{model.get<std::string>(), std::nullopt};
          if (const Json& effort = json_member(payload, "effort"); effort.is_string()) found.effort = effort.get<std::string>();
          return found;
        }
      }
    }
    if (start == std::string::npos) break;
    end = start;
  }
  return std::nullopt;
}

void turn_thread_start(const std::string& name, std::function<void()> body) {
  std::thread([name, body = std::move(body)] {
    platform::thread_name_set(name);
    thread_body_run(name, body);
  }).detach();
}

// ---- The exec way of a turn ----

std::expected<void, Refused> exec_turn_start(EngineContext& ctx, const std::shared_ptr<CodexLive>& live,
                                             const std::string& prompt_id, const std::string& text,
                                             const std::string& to_send, const std::vector<std::string>& pictures) {
  Db& db = *ctx.db;
  const int64_t run_id = live->run_id;
  auto program = codex_cli_path_for_run(ctx);
  if (!program) {
    codex_prompt_failed(ctx, run_id, prompt_id, run_error_text(program.error()));
    codex_turn_release(ctx, *live, false);
    return std::unexpected(program.error());
  }
  AgentSetup setup = agent_setup_copy(ctx);
  CodexExecArgs a;
  {
    std::lock_guard g(live->status_lock);
    a.session_id = live->session_id;
  }
  a.sandbox = std::string(codex_sandbox_mode(codex_permit_state(db, live->cwd).mode));
  const ProjectInstructions pointer = project_instructions_text("codex", live->cwd);
  a.config = pointer.config;
  const ModelChoice now = run_effective_settings(live->settings);
  a.model = now.model;
  a.effort = now.effort;
  a.speed = now.speed;
  a.pictures = pictures;

  ChildProgram request;
  request.program = *program;
  request.args = codex_exec_args(a);
  request.folder = live->cwd;
  request.env = setup.env;
  for (const auto& e : live->options.env) request.env.push_back(e);
  if (!pointer.config.empty()) run_event_instructions_file(ctx, run_id, pointer.file);
  run_event_env_keys(ctx, run_id, "codex", api_key_env_clear(ctx, request, "codex"), true);
  run_start_pace(ctx, setup.interval);

  auto started = child_start_in_job(request);
  if (!started) {
    const std::string why = program_start_error_fmt(started.error());
    codex_prompt_failed(ctx, run_id, prompt_id, why);
    codex_turn_release(ctx, *live, false);
    return std::unexpected(refused::CouldNotStart{why});
  }
  auto child = std::make_shared<RunningChild>(std::move(*started));
  {
    std::lock_guard g(live->proc_lock);
    live->current = child;
  }
  job_cpu_start(live->cpu, child->job);
  {
    std::lock_guard g(live->prompt_lock);
    live->prompt_id = prompt_id;
  }
  (void)run_set_ready(db, run_id, child->pid);
  (void)run_set_state(db, run_id, "working");
  (void)prompt_set_stage(db, prompt_id, "written", "");
  (void)attachments_set_state(db, prompt_id, std::nullopt, "sent", "");

  // The prompt, then the end of input: Codex reads it whole and starts the turn.
  auto give_up = [&](Refused why) -> std::expected<void, Refused> {
    (void)job_object_terminate(child->job);
    {
      std::lock_guard g(live->proc_lock);
      if (live->current == child) live->current.reset();
    }
    (void)prompt_set_stage(db, prompt_id, "failed", run_error_text(why));
    codex_turn_release(ctx, *live, true);
    return std::unexpected(std::move(why));
  };
  if (auto written = codex_input_write(child->input, to_send + "\n"); !written)
    return give_up(refused::CouldNotWrite{written.error().display()});
  codex_input_close(child->input);
  run_changed_notify(ctx, run_id);

  auto shared_ctx = std::make_shared<EngineContext>(ctx);
  try {
    turn_thread_start("codex-" + std::to_string(run_id), [shared_ctx, live, child, prompt_id, text] {
      codex_exec_events_read(shared_ctx, live, child, prompt_id, text);
    });
  } catch (const std::system_error& e) {
    return give_up(refused::CouldNotStart{e.what()});
  }
  return {};
}

}  // namespace

void codex_tool_use_event(Db& db, int64_t run_id, std::string id, std::string name, Json input) {
  run_event_note(db, run_id, "said", std::nullopt,
                 codex_said_body("", CodexToolUse{std::move(id), std::move(name), std::move(input)}));
}

void codex_tool_result_event(Db& db, int64_t run_id, std::string_view tool_use_id, bool is_error,
                             std::string_view content) {
  run_event_note(db, run_id, "tool_result", std::nullopt,
                 codex_tool_result_body(tool_use_id, is_error, content));
}

bool codex_run_is_live(EngineContext& ctx, const CodexLive& live) {
  return ctx.runs && live_codex_get(*ctx.runs, live.run_id).get() == &live;
}

PermitState codex_permit_state(Db& db, const std::string& folder) {
  if (auto own = permit_project_mode_get(db, folder)) return *own;
  return permit_mode_load(db);
}

std::string_view codex_sandbox_mode(PermitMode mode) {
  switch (mode) {
    case PermitMode::safe: return "read-only";
    case PermitMode::medium: return "workspace-write";
    case PermitMode::full: return "danger-full-access";
    case PermitMode::custom: return "workspace-write";
  }
  return "read-only";
}

std::vector<std::string> codex_exec_args(const CodexExecArgs& a) {
  std::vector<std::string> v = {"exec"};
  if (a.session_id) {
    v.emplace_back("resume");
    v.push_back(*a.session_id);
  }
  v.insert(v.end(), {"--json", "--skip-git-repo-check", "-c", "sandbox_mode=\"" + a.sandbox + "\"", "-c",
                     "approval_policy=\"never\""});
  for (const std::string& c : a.config) {
    v.emplace_back("-c");
    v.push_back(c);
  }
  if (auto model = text_trimmed_or_none(a.model)) {
    v.emplace_back("-m");
    v.push_back(*model);
  }
  if (auto effort = text_trimmed_or_none(a.effort); effort && codex_effort_plain(*effort)) {
    v.emplace_back("-c");
    v.push_back("model_reasoning_effort=\"" + *effort + "\"");
  }
  if (a.speed) {
    v.emplace_back("-c");
    v.push_back("service_tier=\"" + (*a.speed == "priority" ? std::string("fast") : *a.speed) + "\"");
  }
  for (const std::string& p : a.pictures) {
    v.emplace_back("-i");
    v.push_back(p);
  }
  v.emplace_back("-");
  return v;
}

Result<void> codex_input_write(ChildInput& input, std::string_view bytes) { return input.write(bytes); }

void codex_input_close(ChildInput& input) { input.close(); }

std::string codex_text_with_files(std::string text, const std::vector<std::string>& notes) {
  for (const std::string& note : notes) {
    if (text.find("Attached files") == std::string::npos) text += "\n\nAttached files, read them from these paths:";
    text += "\n- " + note;
  }
  return text;
}

std::expected<void, Refused> codex_exec_turn_start(EngineContext& ctx, const std::shared_ptr<CodexLive>& live,
                                              const std::string& prompt_id, const std::string& text,
                                              const std::vector<std::string>& attachments) {
  // One turn at a time: the claim is taken here and given back on every failure below.
  auto files = turn_prompt_claim(ctx, *live, prompt_id, text, attachments, [&](const Refused& why) {
    codex_prompt_failed(ctx, live->run_id, prompt_id, run_error_text(why));
    codex_turn_release(ctx, *live, false);
  });
  if (!files) return std::unexpected(files.error());
  if (!*files) return {};
  std::vector<std::string> pictures, notes;
  for (const PromptAttachment& f : **files) (f.picture ? pictures : notes).push_back(f.picture ? f.path : f.note);
  std::string to_send = codex_text_with_files(text, notes);
  if (live->exec) return exec_turn_start(ctx, live, prompt_id, text, to_send, pictures);
  return codex_server_turn_begin(ctx, live, prompt_id, text, std::move(to_send), std::move(pictures));
}

void codex_exec_events_read(std::shared_ptr<EngineContext> ctx, std::shared_ptr<CodexLive> live,
                            std::shared_ptr<RunningChild> child, std::string prompt_id, std::string prompt_text) {
  ExecTurn t;
  while (auto message = child->lines.recv()) {
    if (auto* end = std::get_if<ChildMessage::End>(&message->value)) {
      if (end->exit_known) t.exit_code = end->exit_code;
      if (end->drained) break;
      continue;
    }
    const auto& line = std::get<ChildMessage::Line>(message->value);
    if (line.stream != kStdout) continue;
    exec_line(*ctx, *live, line.text, prompt_id, prompt_text, t);
  }
  if (!t.ended) exec_turn_broken_off(*ctx, *live, *child, prompt_id, t);
  exec_leftovers_keep(*live);
  child.reset();

  TurnOutcome outcome;
  outcome.ended_well = t.succeeded;
  outcome.text = t.succeeded ? t.last_message : t.failure;
  // A run ended on purpose is no failure to retry.
  outcome.failed = !t.succeeded && codex_run_is_live(*ctx, *live) && !codex_turn_stopped(*ctx->db, live->run_id);
  (void)retry_after_failure(*ctx, live->run_id, "codex", outcome);
  codex_turn_context_read(*ctx, *live, prompt_id, t.succeeded, outcome.text);
}

void codex_turn_context_read(EngineContext& ctx, CodexLive& live, const std::string& prompt_id, bool succeeded,
                             const std::string& text) {
  Db& db = *ctx.db;
  const int64_t run_id = live.run_id;
  std::optional<std::string> session;
  {
    std::lock_guard g(live.status_lock);
    session = live.session_id;
  }
  std::optional<TurnContext> found;
  if (session) found = turn_context_newest(live, *session);
  std::optional<std::pair<Json, Json>> change;
  {
    std::lock_guard g(live.state->change_lock);
    change = std::exchange(live.state->change_to_confirm, std::nullopt);
  }
  auto effort_json = [](const std::optional<std::string>& e) { return e ? Json(*e) : Json(nullptr); };
  if (found) {
    (void)run_update_identity(db, run_id, "", found->model, "", "");
    if (change) {
      const Json& asked = change->first;
      const Json& model = json_member(asked, "model");
      const Json& effort = json_member(asked, "effort");
      const bool model_ok = !model.is_string() || ascii_iequal(model.get<std::string>(), found->model);
      const bool effort_ok = !effort.is_string() || (found->effort && *found->effort == effort.get<std::string>());
      if (model_ok && effort_ok) {
        Json body = Json::object();
        body["model"] = found->model;
        body["effort"] = effort_json(found->effort);
        body["from"] = change->second;
        run_event_note(db, run_id, run_kind::model_set, std::nullopt, body);
      } else {
        {
          std::lock_guard g(live.settings.lock);
          live.settings.changed.model = found->model;
          live.settings.changed.effort = found->effort;
        }
        Json body = Json::object();
        body["asked"] = asked;
        body["used"] = Json{{"model", found->model}, {"effort", effort_json(found->effort)}};
        run_event_note(db, run_id, "model_not_taken", std::nullopt, body);
      }
    }
  } else if (change) {
    Json body = Json::object();
    body["asked"] = change->first;
    body["from"] = change->second;
    run_event_note(db, run_id, "model_unconfirmed", std::nullopt, body);
  }
  // The end of the turn.
  live.turn.store(false);
  if (ctx.runs) run_change_pending_apply(*ctx.runs, run_id);
  // An ended run keeps its end: only a live one is ready again.
  if (codex_run_is_live(ctx, live)) (void)run_set_state(db, run_id, "ready");
  run_changed_notify(ctx, run_id);
  // The turn that was asked for a handoff hands the session on, with the run's options
  // as they stand now.
  bool handing_on = false;
  std::string native_id;
  {
    std::lock_guard g(live.status_lock);
    if (live.handoff == prompt_id) {
      live.handoff.reset();
      handing_on = true;
      native_id = live.session_id.value_or("");
    }
  }
  if (handing_on)
    handoff_to_new_session(ctx, run_id, live.cwd, options_with_settings(live.options, live.settings), native_id,
                           succeeded, text);
  codex_after_turn(ctx, run_id);
}

void codex_after_turn(EngineContext& ctx, int64_t run_id) {
  if (!ctx.runs) return;
  auto live = live_codex_get(*ctx.runs, run_id);
  if (!live || live->turn.load()) return;
  queue_first_send(ctx, run_id,
                   [&](const QueuedPrompt& e) { return codex_exec_turn_start(ctx, live, e.id, e.text, e.attachments); });
}

void codex_exec_processes_set(uint64_t key, std::vector<std::shared_ptr<RunningChild>> children) {
  ExecTable& table = exec_table();
  std::lock_guard g(table.lock);
  std::erase_if(table.entries, [key](const auto& e) { return e.first == key; });
  if (!children.empty()) table.entries.emplace_back(key, std::move(children));
}

}  // namespace tv
