// The Claude Code stream driver: reader thread, event loop, messages of a turn and the turn
// end; see claude_driver.h.
#include "engine/agents/claude/driver.h"
#include "engine/agents/claude/limits.h"
#include "engine/agents/claude/live.h"

#include "engine/run/limits.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/agents/claude/gate.h"
#include "engine/agents/claude/prompt_check.h"
#include "engine/agents/claude/start.h"
#include "engine/agents/claude/stream.h"
#include "engine/base/clock.h"
#include "engine/base/thread_tally.h"
#include "engine/base/text.h"
#include "engine/run/gate.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/proc/child.h"
#include "engine/run/alert.h"
#include "engine/run/handoff.h"
#include "engine/run/live.h"
#include "engine/run/prompt.h"
#include "engine/run/queue.h"
#include "engine/run/resume.h"
#include "engine/run/retry.h"
#include "engine/run/signin.h"
#include "engine/run/stages.h"
#include "engine/run/store.h"
#include "engine/sessions/state.h"
#include "engine/usage/prices.h"
#include "engine/store/db.h"
#include "engine/usage/limits.h"
#include "platform/thread_name.h"

namespace tv {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kReady = 0;
constexpr uint8_t kWorking = 1;
constexpr uint8_t kWaitingInput = 2;
constexpr std::string_view kStateWords[] = {"ready", "working", "waiting_input"};

constexpr auto kLiveNoticeEvery = std::chrono::milliseconds(100);

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> nonempty_text(const Json& v) {
  if (v.is_string() && !v.get_ref<const std::string&>().empty()) return v.get<std::string>();
  return std::nullopt;
}


// An alert about the run under its session; a failure to write it is dropped.
void claude_run_alert(EngineContext& ctx, ClaudeLive& live, std::string_view kind, std::string_view severity,
                      std::string key, const Json& body) {
  AlertRaise a;
  a.key = std::move(key);
  a.kind = std::string(kind);
  a.severity = std::string(severity);
  {
    std::lock_guard s(live.status_lock);
    if (!live.session_id.empty()) a.session = "claude:" + live.session_id;
  }
  a.body = body;
  a.at_ms = now_ms();
  (void)alert_raise(*ctx.db, a);
}

void suggestion_forget(EngineContext& ctx, int64_t run_id) {
  if (ctx.runs) prompt_suggestion_forget(*ctx.runs, run_id);
}

// The prompt being worked on: the one written last. The caller holds the turn-state lock.
std::optional<std::string> current_prompt(const ClaudeLive& live) {
  if (live.last_prompt.empty()) return std::nullopt;
  return live.last_prompt;
}

// Database writes that a change decided under the turn-state lock; they run after it, still
// in the run's order, so no write to the database happens while the lock is held.
using DbWrites = std::vector<std::function<void(Db&)>>;

void db_writes_run(EngineContext& ctx, DbWrites& writes) {
  for (auto& write : writes) write(*ctx.db);
  writes.clear();
}

void state_write_later(DbWrites& writes, int64_t run_id, uint8_t state) {
  writes.push_back([run_id, state](Db& db) { (void)run_set_state(db, run_id, kStateWords[state]); });
}

void stage_write_later(DbWrites& writes, std::string prompt_id, std::string stage, std::string reason = "") {
  writes.push_back([id = std::move(prompt_id), stage = std::move(stage), reason = std::move(reason)](Db& db) {
    (void)prompt_set_stage(db, id, stage, reason);
  });
}

// A prompt the program took: confirmed, and its attachments arrived.
void confirmed_write_later(DbWrites& writes, const std::string& prompt_id) {
  stage_write_later(writes, prompt_id, "confirmed");
  writes.push_back([id = prompt_id](Db& db) { (void)attachments_set_state(db, id, std::nullopt, "arrived", ""); });
}

// The run waits for the person. The caller holds the turn-state lock; the state is stored
// once it is let go.
void set_waiting(ClaudeLive& live, DbWrites& writes) {
  live.state = kWaitingInput;
  state_write_later(writes, live.run_id, kWaitingInput);
}

// Sets the run waiting for the person (and notes the request she is asked, when one is
// given): memory under the lock, the store after it.
void set_waiting_now(EngineContext& ctx, ClaudeLive& live, const std::string& ask_id = {}) {
  DbWrites writes;
  {
    std::lock_guard g(live.lock);
    set_waiting(live, writes);
    if (!ask_id.empty()) live.asks_open.push_back(ask_id);
  }
  db_writes_run(ctx, writes);
}

// ---- What a line leaves to do after the turn-state lock ----

struct TurnEndWork {
  bool clean = false;
  bool succeeded = false;
  bool retry_candidate = false;
  std::string result;
  std::optional<std::string> subtype;  // "subtype:" and the result's subtype
  std::optional<std::string> signin;
  std::optional<std::string> context_full;
  std::optional<std::optional<int64_t>> limited;  // the turn ended on a usage limit (reset time)
  std::optional<std::string> handoff;
  std::vector<CompactRow> compact_rows;  // usage rows of a turn that only compacted
};

// The turn that was asked for a handoff ended: the successor is started from this thread,
// with the run's options as they stand now.
void claude_handoff_to_new_session(EngineContext& ctx, ClaudeLive& live, const TurnEndWork& w) {
  Options options = options_with_settings(live.options, live.settings);
  {
    std::lock_guard g(live.lock);
    if (!live.permission_mode.empty()) options.permission_mode = live.permission_mode;
  }
  std::string native_id;
  {
    std::lock_guard s(live.status_lock);
    native_id = live.session_id;
  }
  handoff_to_new_session(ctx, live.run_id, live.cwd, options, native_id, w.succeeded, w.result);
}

// A control request of the program and what the gate made of it.
struct AskWork {
  Json request_id;         // as the program sent it
  std::string id_text;     // the same as text, for the answer line
  std::string tool;
  Json input;
  bool can_use_tool = false;
  bool stopping = false;   // refused because the owner asked to stop after the running step
  GateDecision decision;
};

struct Pending {
  std::optional<Json> cleared;
  // Usage-limit figures of the line (a rate-limit report, a synthetic message's text), kept
  // with the session they were seen in; stored after the lock.
  std::optional<Json> limit_info;
  std::optional<std::string> limit_text;
  std::string limit_session;
  std::optional<Json> pays;
  bool pay_alert = false;
  std::optional<Json> model_differs;
  std::string model_used;
  std::optional<Json> mode_differs;
  std::optional<Json> thought;
  std::optional<std::string> thought_uuid;
  bool forget_suggestion = false;
  std::optional<std::pair<std::string, std::string>> suggestion;
  std::optional<TurnEndWork> turn_end;
  bool notify = false;
  // A run limit reached by this line: stopped once the raw event is stored.
  std::optional<std::pair<LimitKind, Json>> limit_stop;
  // The waiter of a control response, with what it is sent.
  std::function<void(bool, const Json&)> answered_waiter;
  bool answered_success = false;
  // The last busy tool call of a turn asked to stop after its step has returned.
  bool stop_after_reached = false;
  // The session's spending is held against the budgets.
  std::optional<SpendCheck> spend_check;
  // Instruction-file changes and the todo list, with the prompt current at the line.
  ClaudeToolsWork tools;
  std::optional<std::string> tools_prompt;
  // The run's rows as the line changed them, stored once the turn-state lock is let go.
  DbWrites writes;
};

// ---- Permission requests ----

AskWork ask_checks(EngineContext& ctx, ClaudeLive& live, const ClaudeMessage::Ask& a, const Json& raw) {
  AskWork w;
  w.request_id = json_member(raw, "request_id");
  w.id_text = a.request_id;
  w.tool = a.tool_name;
  w.input = json_member(json_member(raw, "request"), "input");
  w.can_use_tool = a.subtype == "can_use_tool";
  if (w.can_use_tool) {
    // The line itself is recorded as the run's `ask` event with every other line; the stop
    // flag is read under the turn-state lock, after the judgement.
    RunHandle handle = run_handle_of(ctx);
    w.decision = permission_request_judge(handle, live.run_id, live.scope, raw, false);
  }
  return w;
}

// Answers a tool request by itself or puts it to the person, after the turn-state lock.
void permission_answer_or_ask(EngineContext& ctx, ClaudeLive& live, const AskWork& w) {
  const int64_t run_id = live.run_id;
  RunHandle handle = run_handle_of(ctx);
  const bool question = w.decision.kind == GateDecision::Kind::not_permission;
  // The owner's stop refuses even the questions meant for her; the description of a
  // question carries only its id.
  Json ask = question ? Json{{"request_id", w.request_id}} : w.decision.ask;
  if (w.stopping || w.decision.kind == GateDecision::Kind::answer_now) {
    const Json answer =
        claude_answer_form(w.stopping ? permit_deny_stopping_answer() : w.decision.answer, w.input);
    if (program_input_write(live, claude_control_response_write(w.id_text, answer))) {
      run_event_auto_answer(handle, run_id, ask, answer);
      return;
    }
    // The person answers instead of the answer that could not be written.
    set_waiting_now(ctx, live, w.id_text);
    if (question) return;
  }
  if (question) return;  // waiting already, without a description
  run_event_note(*ctx.db, run_id, run_kind::ask_about, std::nullopt, ask);
}

// ---- The kinds of a turn ----

void on_init(ClaudeLive& live, const ClaudeMessage::Init& m, const Json& raw, Pending& p) {
  p.forget_suggestion = true;
  std::string session;
  {
    std::lock_guard s(live.status_lock);
    session = live.session_id;
    if (live.reset_seen && !m.session_id.empty() && m.session_id != live.session_id) {
      Json body = Json::object();
      body["from"] = live.session_id;
      body["to"] = m.session_id;
      body["prompt"] = live.last_prompt.empty() ? Json(nullptr) : Json(live.last_prompt);
      p.cleared = std::move(body);
      live.weight = Weight{};
      claude_tools_new_session(live.tools);
      // The new session's first compaction measures from zero, not from the old totals.
      live.model_usage.clear();
    }
    live.session_id = m.session_id;
  }
  live.reset_seen = false;

  if (auto source = nonempty_text(json_member(raw, "apiKeySource")); source && source != live.pay_source) {
    Json body = Json::object();
    body["source"] = *source;
    body["before"] = live.pay_source ? Json(*live.pay_source) : Json(nullptr);
    body["by"] = "cli";
    p.pays = std::move(body);
    p.pay_alert = live.pay_source.has_value();
    live.pay_source = source;
  }

  std::string in_force;
  {
    std::lock_guard g(live.settings.lock);
    in_force = live.settings.changed.model.value_or(live.settings.start.model.value_or(""));
  }
  if (!text_trim(in_force).empty() && !m.model.empty() && !claude_model_same(in_force, m.model)) {
    p.model_used = m.model;
    Json body = Json::object();
    body["asked"] = in_force;
    body["used"] = m.model;
    p.model_differs = std::move(body);
  }

  live.state = kWorking;
  live.turn = true;
  live.busy = true;
  p.writes.push_back([run_id = live.run_id, m](Db& db) {
    (void)run_update_identity(db, run_id, m.session_id, m.model, m.permission_mode, m.claude_code_version);
  });
  state_write_later(p.writes, live.run_id, kWorking);

  if (!m.permission_mode.empty()) {
    std::string wanted = live.permission_mode == "manual" ? "default" : live.permission_mode;
    if (wanted != m.permission_mode) {
      Json body = Json::object();
      body["wanted"] = wanted;
      body["reported"] = m.permission_mode;
      p.mode_differs = std::move(body);
    }
  }
}

void on_prompt(ClaudeLive& live, const ClaudeMessage::Prompt& m, Pending& p) {
  if (!m.is_replay || m.uuid.empty()) return;
  std::erase_if(live.sent, [&](const SentPrompt& e) { return e.id == m.uuid; });
  confirmed_write_later(p.writes, m.uuid);
}

void on_said(ClaudeLive& live, const ClaudeMessage::Said& m, const Json& raw) {
  live.thinking_start.reset();
  {
    std::lock_guard s(live.status_lock);
    live.thinking_since_ms.reset();
    live.partial.clear();
    if (m.input_tokens) live.weight.context_tokens = m.input_tokens;
  }
  const Json& creation = json_member(json_member(json_member(raw, "message"), "usage"), "cache_creation");
  auto above_zero = [](const Json& v) {
    return (v.is_number_integer() || v.is_number_unsigned()) && v.get<int64_t>() > 0;
  };
  if (above_zero(json_member(creation, "ephemeral_1h_input_tokens"))) {
    live.cache_lifetime = 1;
  } else if (above_zero(json_member(creation, "ephemeral_5m_input_tokens"))) {
    live.cache_lifetime = 0;
  }
  for (const ToolUse& use : m.tool_uses) {
    if (use.name == "Task" || use.name == "Agent") continue;
    if (std::find(live.busy_tool_uses.begin(), live.busy_tool_uses.end(), use.id) == live.busy_tool_uses.end())
      live.busy_tool_uses.push_back(use.id);
  }
}

// The run-changed notice of streamed text and thinking, at most every 100 milliseconds.
void live_notice(ClaudeLive& live, Pending& p) {
  auto now = Clock::now();
  if (live.last_live_notice == Clock::time_point{} || now - live.last_live_notice >= kLiveNoticeEvery) {
    live.last_live_notice = now;
    p.notify = true;
  }
}

void on_thinking(ClaudeLive& live, const ClaudeMessage::ThinkingTokens& m, Pending& p) {
  std::lock_guard s(live.status_lock);
  if (!live.thinking_start) {
    live.thinking_start = Clock::now();
    live.thinking_since_ms = now_ms();
    live.thinking_tokens = 0;
  }
  live.thinking_tokens = std::max(live.thinking_tokens, m.estimated_tokens.value_or(0));
  live_notice(live, p);
}

void on_thought(ClaudeLive& live, const Json& raw, Pending& p) {
  Json body = Json::object();
  std::lock_guard s(live.status_lock);
  if (live.thinking_start) {
    body["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *live.thinking_start).count();
    body["tokens"] = live.thinking_tokens;
  } else {
    body["ms"] = nullptr;
    body["tokens"] = nullptr;
  }
  live.thinking_start.reset();
  live.thinking_since_ms.reset();
  p.thought = std::move(body);
  p.thought_uuid = nonempty_text(json_member(raw, "uuid"));
  p.notify = true;
}

void on_turn_end(ClaudeLive& live, const ClaudeMessage::TurnEnd& m, const Json& raw, Pending& p) {
  TurnEndWork w;
  w.result = m.result;
  live.thinking_start.reset();
  std::string stored_session;
  {
    std::lock_guard s(live.status_lock);
    live.thinking_since_ms.reset();
    if (m.total_cost_usd) {
      live.weight.cost_last = std::max(0.0, *m.total_cost_usd - live.weight.cost_total.value_or(0));
      live.weight.cost_total = *m.total_cost_usd;
    }
    if (m.num_turns) live.weight.calls_last = m.num_turns;
    // What the turn cost counts against the prompt's money limit.
    run_spend_turn_end(live.spend, m.total_cost_usd ? money_micro_from_usd(*live.weight.cost_last) : 0, m.failed);
    if (m.context_window) live.weight.context_window = m.context_window;
    w.handoff = std::exchange(live.handoff, std::nullopt);
    stored_session = live.session_id;
  }
  w.compact_rows = compact_usage_note(live.model_usage, raw, live.compaction_seen, m.num_turns, live.cache_lifetime,
                                      m.session_id.empty() ? stored_session : m.session_id);
  live.compaction_seen = false;
  if (m.failed) {
    if (context_too_long_text(m.result)) w.context_full = m.result;
    if (auth_failure_text_match(m.result)) w.signin = m.result;
    if (lower(m.result).find("image") != std::string::npos && !live.last_prompt.empty())
      p.writes.push_back([id = live.last_prompt, result = m.result](Db& db) {
        (void)attachments_set_state(db, id, "image", "refused", result);
      });
  }
  if (!m.session_id.empty() && m.session_id != stored_session) {
    {
      std::lock_guard s(live.status_lock);
      live.session_id = m.session_id;
    }
    p.writes.push_back([run_id = live.run_id, session = m.session_id](Db& db) {
      (void)run_update_identity(db, run_id, session, "", "", "");
    });
  }
  const bool stopping = live.stop_asked || live.stop_asked_ms.has_value() || live.stop_after_ms.has_value();
  w.clean = !m.failed && !stopping;
  w.succeeded = !m.failed;
  w.retry_candidate = m.failed && !stopping;
  if (const Json& subtype = json_member(raw, "subtype"); subtype.is_string())
    w.subtype = "subtype:" + subtype.get<std::string>();

  // Usage limit: a rejection seen in this turn, else the words of the result.
  std::optional<std::optional<int64_t>> limited;
  if (m.failed) {
    if (live.rejection) {
      limited = *live.rejection;
    } else if (usage_limit_text_match(m.result)) {
      limited = std::optional<int64_t>();
    }
  }
  {
    std::lock_guard s(live.status_lock);
    if (!m.failed) {
      live.limit.reset();
      live.continue_auto = false;
    } else if (limited) {
      live.limit = UsageLimit{*limited};
    }
    live.partial.clear();
  }
  w.limited = limited;

  live.rejection.reset();
  live.state = kReady;
  live.turn = false;
  live.busy = false;
  live.stop_asked = false;
  live.stop_asked_ms.reset();
  live.stop_after_ms.reset();
  live.busy_tool_uses.clear();
  // Prompts written during the turn wait no longer for a step to end; their wait for the
  // program to take them starts again.
  const auto now = Clock::now();
  for (SentPrompt& e : live.sent) {
    e.written_at = now;
    e.waiting_reported = false;
    if (e.waiting) {
      e.waiting = false;
      stage_write_later(p.writes, e.id, "written");
    }
  }
  state_write_later(p.writes, live.run_id, kReady);
  p.turn_end = std::move(w);
}

// The queue after a turn: the next prompt after a clean end; after any other end the
// queued prompts stay and the queue is paused so that they are not sent.
void turn_end_queue_step(EngineContext& ctx, int64_t run_id, bool clean) {
  if (!ctx.runs) return;
  if (clean) {
    queue_send_next(*ctx.runs, run_id);
    return;
  }
  auto queued = queue_list(*ctx.db, run_id);
  if (queued && !queued->empty()) (void)queue_pause(*ctx.db, run_id);
}

// Runs what the turn end left for after the lock, in its order.
void turn_end_after(EngineContext& ctx, ClaudeLive& live, TurnEndWork& w) {
  const int64_t run_id = live.run_id;
  if (w.signin) login_failed_record(ctx, run_id, live.options.account, *w.signin);
  if (w.context_full) {
    Json body = Json::object();
    body["text"] = text_one_line(*w.context_full);
    run_event_note(*ctx.db, run_id, "context_full", std::nullopt, body);
    claude_run_alert(ctx, live, "context_full", "critical", "context_full:" + std::to_string(run_id), body);
  }
  if (!w.compact_rows.empty()) (void)compact_usage_write(*ctx.db, w.compact_rows, live.options.account.value_or(0), now_ms());
  if (w.handoff) claude_handoff_to_new_session(ctx, live, w);
  if (w.limited) {
    // The run continues by itself once the limit has reset, when its project wants that.
    const std::optional<int64_t> resets_at = *w.limited;
    const bool automatic = resets_at && continue_auto_for_project(*ctx.db, live.cwd);
    const int64_t margin = ctx.runs ? ctx.runs->reset_margin_s.load() : 60;
    std::optional<int64_t> continue_at;
    if (resets_at) continue_at = *resets_at + margin;
    {
      std::lock_guard g(live.lock);
      live.continue_auto = automatic;
      std::lock_guard s(live.status_lock);
      live.continue_at = continue_at;
    }
    Json body = Json::object();
    body["resets_at"] = resets_at ? Json(*resets_at) : Json(nullptr);
    body["continue_at"] = automatic ? Json(*continue_at) : Json(nullptr);
    body["auto"] = automatic;
    run_event_note(*ctx.db, run_id, "limit_hit", std::nullopt, body);
  }
  TurnOutcome outcome;
  if (w.limited) outcome.limit = LimitReading{*w.limited};
  outcome.text = w.result;
  outcome.code = w.subtype;
  outcome.ended_well = w.succeeded;
  outcome.failed = w.retry_candidate;
  (void)retry_after_failure(ctx, run_id, "claude", outcome);
  // A model, effort or speed change that waited for the turn is applied first, on a thread
  // of its own, which then takes the queue step.
  if (ctx.runs && run_wish_waiting(*ctx.runs, run_id)) {
    std::shared_ptr<RunRegistries> runs = ctx.runs;
    std::shared_ptr<Db> db = ctx.db;
    const bool clean = w.clean;
    try {
      std::thread([runs, db, run_id, clean] {
        const std::string name = "wish-" + std::to_string(run_id);
        platform::thread_name_set(name);
        thread_body_run(name, [&] {
          run_change_pending_apply(*runs, run_id);
          EngineContext view;
          view.db = db;
          view.runs = runs;
          turn_end_queue_step(view, run_id, clean);
        });
      }).detach();
      return;
    } catch (const std::system_error&) {
      // No thread: the change waits for the next turn; the queue goes on here.
    }
  }
  turn_end_queue_step(ctx, run_id, w.clean);
}

// The prompt check of the reader's tick: a prompt whose echo did not come is looked for in
// the program's session files once it was written at least the prompt-check wait ago. A
// prompt written while the run was busy is marked as waiting for the step once; a prompt of
// an idle, quiet run is taken (found, or counted among the program's queue records) or not
// delivered. True when a stage changed.
bool prompt_confirm_check(EngineContext& ctx, ClaudeLive& live, RunningChild& child, const ClaudeTimings& timings) {
  struct Look {
    SentPrompt entry;
    bool waiting_check = false;
  };
  std::vector<Look> work;
  std::string session;
  int64_t written_total = 0;
  {
    std::lock_guard g(live.lock);
    if (live.sent.empty()) return false;
    const auto now = Clock::now();
    bool quiet = live.busy_tool_uses.empty();
    if (quiet && child.output) {
      const auto last = child.output->started + std::chrono::milliseconds(child.output->last_output_ms.load());
      quiet = now - last >= timings.prompt_check;
    }
    for (SentPrompt& e : live.sent) {
      if (now - e.written_at < timings.prompt_check) continue;
      if (live.busy || e.waiting) {
        if (e.waiting_reported) continue;
        e.waiting_reported = true;
        work.push_back({e, true});
      } else if (quiet) {
        work.push_back({e, false});
      }
    }
    written_total = live.prompts_written;
    std::lock_guard s(live.status_lock);
    session = live.session_id;
  }
  if (work.empty()) return false;
  bool freed = false;
  DbWrites writes;
  for (Look& w : work) {
    const PromptLook look = claude_prompt_look(live.claude_folder, session, w.entry);
    std::lock_guard g(live.lock);
    auto it = std::find_if(live.sent.begin(), live.sent.end(), [&](const SentPrompt& e) { return e.id == w.entry.id; });
    if (it == live.sent.end()) continue;
    const int64_t since = std::max<int64_t>(1, written_total - w.entry.count + 1);
    if (look.found || (!w.waiting_check && look.count >= since)) {
      live.sent.erase(it);
      confirmed_write_later(writes, w.entry.id);
    } else if (w.waiting_check) {
      it->waiting = true;
      stage_write_later(writes, w.entry.id, "waiting_step");
    } else {
      live.sent.erase(it);
      stage_write_later(writes, w.entry.id, "not_delivered", "the session did not take the prompt");
      // The program never began a turn for it: the run is free again.
      if (live.sent.empty() && !live.busy && live.turn) {
        live.turn = false;
        live.state = kReady;
        live.stop_asked = false;
        live.stop_asked_ms.reset();
        live.stop_after_ms.reset();
        freed = true;
      }
    }
  }
  // The stages go to the store in the order they were decided, after the lock.
  db_writes_run(ctx, writes);
  if (freed) {
    (void)run_set_state(*ctx.db, live.run_id, kStateWords[kReady]);
    if (ctx.runs) queue_send_next(*ctx.runs, live.run_id);
  }
  return true;
}

bool no_activity(const ClaudeMessage& m) {
  switch (m.kind()) {
    case ClaudeKind::limit:
    case ClaudeKind::background:
    case ClaudeKind::progress:
    case ClaudeKind::thought:
    case ClaudeKind::suggested:
    case ClaudeKind::note:
      return true;
    case ClaudeKind::thinking_tokens:
      return !m.as<ClaudeMessage::ThinkingTokens>()->estimated_tokens;
    default:
      return false;
  }
}

bool no_raw_event(ClaudeKind k) {
  switch (k) {
    case ClaudeKind::partial:
    case ClaudeKind::progress:
    case ClaudeKind::cleared:
    case ClaudeKind::thinking_tokens:
    case ClaudeKind::thought:
    case ClaudeKind::suggested:
    case ClaudeKind::note:
      return true;
    default:
      return false;
  }
}

void dispatch(ClaudeLive& live, const ClaudeMessage& msg, Pending& p,
              std::optional<std::chrono::milliseconds> budget_every) {
  const Json& raw = msg.raw.get();
  switch (msg.kind()) {
    case ClaudeKind::init:
      on_init(live, *msg.as<ClaudeMessage::Init>(), raw, p);
      break;
    case ClaudeKind::prompt:
      on_prompt(live, *msg.as<ClaudeMessage::Prompt>(), p);
      break;
    case ClaudeKind::tool_result: {
      const auto* result = msg.as<ClaudeMessage::ToolResult>();
      const std::string& id = result->tool_use_id;
      std::erase(live.busy_tool_uses, id);
      tool_failures_note(live.spend, id, !result->is_error);
      {
        std::string native;
        {
          std::lock_guard s(live.status_lock);
          native = live.session_id;
        }
        p.tools_prompt = current_prompt(live);
        p.tools = claude_tools_result(live.tools, *result, raw, native, p.tools_prompt);
      }
      // The step the owner let finish is over: the turn is interrupted.
      if (live.stop_after_ms && live.busy_tool_uses.empty() && !live.stop_asked_ms && live.turn) {
        live.stop_asked_ms = steady_ms();
        p.stop_after_reached = true;
      }
      break;
    }
    case ClaudeKind::answered: {
      auto it = live.control_waiters.find(msg.as<ClaudeMessage::Answered>()->request_id);
      if (it != live.control_waiters.end()) {
        p.answered_waiter = std::move(it->second);
        p.answered_success = msg.as<ClaudeMessage::Answered>()->success;
        live.control_waiters.erase(it);
      }
      break;
    }
    case ClaudeKind::said: {
      on_said(live, *msg.as<ClaudeMessage::Said>(), raw);
      p.tools_prompt = current_prompt(live);
      p.tools = claude_tools_said(live.tools, *msg.as<ClaudeMessage::Said>(), raw, live.cwd,
                                  live.claude_folder ? std::optional<std::string_view>(*live.claude_folder)
                                                     : std::nullopt);
      {
        std::string session;
        {
          std::lock_guard s(live.status_lock);
          session = live.session_id;
        }
        p.spend_check = spend_check_due(live.spend_holds, budget_every, live.turn,
                                        live.stop_asked || live.stop_asked_ms.has_value(), Clock::now(), live.run_id,
                                        session, live.pay_source);
      }
      if (json_member(json_member(raw, "message"), "model") == "<synthetic>") {
        p.limit_text = msg.as<ClaudeMessage::Said>()->text;
        std::lock_guard s(live.status_lock);
        p.limit_session = "claude:" + live.session_id;
      }
      const int64_t now = now_ms();
      if (auto kind = run_limits_assistant(live.spend, msg, now))
        p.limit_stop.emplace(*kind, run_limit_spent_json(live.spend, now));
      break;
    }
    case ClaudeKind::partial: {
      std::lock_guard s(live.status_lock);
      live.partial += msg.as<ClaudeMessage::Partial>()->text;
      live_notice(live, p);
      break;
    }
    case ClaudeKind::turn_end:
      on_turn_end(live, *msg.as<ClaudeMessage::TurnEnd>(), raw, p);
      break;
    case ClaudeKind::limit: {
      const auto* m = msg.as<ClaudeMessage::Limit>();
      if (m->status == "rejected") live.rejection = m->resets_at;
      p.limit_info = json_member(raw, "rate_limit_info");
      std::lock_guard s(live.status_lock);
      p.limit_session = "claude:" + live.session_id;
      break;
    }
    case ClaudeKind::background: {
      std::lock_guard s(live.status_lock);
      live.background.clear();
      for (const BackgroundTask& t : msg.as<ClaudeMessage::Background>()->tasks)
        live.background.push_back(t.description);
      break;
    }
    case ClaudeKind::progress: {
      const std::string& tool = msg.as<ClaudeMessage::Progress>()->tool_name;
      live.progress_note = tool;
      std::lock_guard s(live.status_lock);
      live.busy_tool = tool;
      live.busy_tool_ms = now_ms();
      break;
    }
    case ClaudeKind::compacted: {
      live.compaction_seen = true;
      if (auto post = msg.as<ClaudeMessage::Compacted>()->post_tokens) {
        std::lock_guard s(live.status_lock);
        live.weight.context_tokens = post;
      }
      break;
    }
    case ClaudeKind::cleared:
      live.reset_seen = true;
      break;
    case ClaudeKind::thinking_tokens:
      on_thinking(live, *msg.as<ClaudeMessage::ThinkingTokens>(), p);
      break;
    case ClaudeKind::thought:
      on_thought(live, raw, p);
      break;
    case ClaudeKind::suggested: {
      bool handoff = false;
      {
        std::lock_guard s(live.status_lock);
        handoff = live.handoff.has_value();
      }
      if (live.state == kReady && live.sent.empty() && !live.retry_stopped && !handoff) {
        const auto* m = msg.as<ClaudeMessage::Suggested>();
        p.suggestion = std::make_pair(m->uuid, m->suggestion);
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

void claude_events_loop(EngineContext& ctx, ClaudeLive& live, std::string_view line, bool whole) {
  // Each line is one change of the run, in the run's order with its other changes.
  if (!live.order.inside()) return live.order.run([&] { claude_events_loop(ctx, live, line, whole); });
  // 1: blank lines are nothing.
  const std::string_view text = text_trim(line);
  if (text.empty()) return;
  // 2, 3: the project-memory replacement is not built yet; the line is taken as it came.
  ClaudeMessage msg = whole ? claude_event_parse(text) : ClaudeMessage{};
  const Json& raw = msg.raw.get();
  const ClaudeKind kind = msg.kind();

  // 5: the checks of a permission request, before the turn-state lock.
  std::optional<AskWork> ask;
  if (const auto* a = msg.as<ClaudeMessage::Ask>()) ask = ask_checks(ctx, live, *a, raw);

  // 6: the budget-check interval, read before the turn-state lock.
  const std::optional<std::chrono::milliseconds> budget_every =
      kind == ClaudeKind::said && ctx.runs ? budget_check_every_get(*ctx.runs) : std::nullopt;

  // 7, 8
  Pending p;
  {
    std::lock_guard g(live.lock);
    if (!no_activity(msg)) {
      live.last_activity = Clock::now();
      live.progress_note.reset();
      std::lock_guard s(live.status_lock);
      live.output_ms = now_ms();
      live.busy_tool.reset();
    }
    dispatch(live, msg, p, budget_every);
    if (ask) {
      ask->stopping = ask->can_use_tool && live.stop_after_ms.has_value();
      const bool to_owner = !ask->stopping && ask->decision.kind != GateDecision::Kind::answer_now;
      if (to_owner) {
        set_waiting(live, p.writes);
        if (ask->can_use_tool) live.asks_open.push_back(ask->id_text);
      }
    }
  }
  // 9: what the line changed in the run's rows, now that the lock is let go.
  db_writes_run(ctx, p.writes);

  // 10: the raw event, once per uuid.
  const bool raw_event = !no_raw_event(kind);
  if (raw_event) {
    std::optional<std::string> uuid = nonempty_text(json_member(raw, "uuid"));
    run_event_note_text(*ctx.db, live.run_id, claude_kind_text(kind),
                        uuid ? std::optional<std::string_view>(*uuid) : std::nullopt, text);
  }

  // 11: the noted work, in its order.
  Db& db = *ctx.db;
  const int64_t run_id = live.run_id;
  if (p.answered_waiter) p.answered_waiter(p.answered_success, json_member(raw, "response"));
  if (p.stop_after_reached) {
    (void)program_input_write(live, claude_control_request("studio-stop-after-" + std::to_string(now_ms())));
    run_event_note_text(db, run_id, "stop_after_reached", std::nullopt, "{}");
  }
  if (p.limit_stop) run_limit_stop(ctx, live, p.limit_stop->first, std::move(p.limit_stop->second));
  if (p.spend_check) {
    (void)spend_holds_run(ctx, live.lock, live.spend_holds, *p.spend_check, now_ms(),
                          [&](std::string_view k, const std::string& key, const Json& b) {
                            claude_run_alert(ctx, live, k, "critical", key, b);
                          });
  }
  if (p.thought) {
    run_event_note(db, run_id, "thought",
                   p.thought_uuid ? std::optional<std::string_view>(*p.thought_uuid) : std::nullopt,
                   *p.thought);
  }
  if (p.forget_suggestion) suggestion_forget(ctx, run_id);
  if (p.cleared) run_event_note(db, run_id, run_kind::cleared, std::nullopt, *p.cleared);
  if (p.limit_info) (void)limit_event_record(db, *p.limit_info, live.options.account, p.limit_session, now_ms());
  if (p.limit_text) (void)limit_text_record(db, *p.limit_text, live.options.account, p.limit_session, now_ms());
  if (p.pays) {
    run_event_note(db, run_id, run_kind::pays, std::nullopt, *p.pays);
    if (p.pay_alert)
      claude_run_alert(ctx, live, "pay_changed", "critical",
                       "pay_changed:" + std::to_string(run_id) + ":" + (*p.pays)["source"].get<std::string>(), *p.pays);
  }
  if (p.turn_end && p.turn_end->signin) {
    login_failed_record(ctx, run_id, live.options.account, *p.turn_end->signin);
    p.turn_end->signin.reset();
  }
  if (p.model_differs) {
    // Told once per run and model: the alert follows only a newly written event.
    auto added = run_event_add_json(db, run_id, "model_differs", "model-differs-" + p.model_used, *p.model_differs);
    if (added && *added)
      claude_run_alert(ctx, live, "model_differs", "warning",
                       "model_differs:" + std::to_string(run_id) + ":" + p.model_used, *p.model_differs);
  }
  if (p.mode_differs) {
    run_event_note(db, run_id, "mode_differs",
                   "mode-differs-" + (*p.mode_differs)["reported"].get<std::string>(), *p.mode_differs);
  }
  if (!p.tools.changes.empty() || p.tools.todos) claude_tools_after(db, run_id, p.tools, p.tools_prompt);
  if (ask && ask->can_use_tool) permission_answer_or_ask(ctx, live, *ask);
  if (p.turn_end) turn_end_after(ctx, live, *p.turn_end);
  if (p.suggestion && ctx.runs && prompt_suggestion_keep(*ctx.runs, run_id, p.suggestion->first, p.suggestion->second))
    p.notify = true;

  // 12
  if (raw_event || p.notify) run_changed_notify(ctx, run_id);
}

namespace {
void claude_tick(EngineContext& ctx, const std::shared_ptr<ClaudeLive>& live, RunningChild& child,
                 const ClaudeTimings& timings);
void claude_run_end(EngineContext& ctx, const std::shared_ptr<ClaudeLive>& live, RunningChild& child,
                    std::optional<int32_t> code);
}  // namespace

void claude_stdout_read_with(EngineContext& ctx, const std::shared_ptr<ClaudeLive>& live, RunningChild& child,
                             const ClaudeTimings& timings) {
  std::optional<int32_t> code;
  bool ended = false;
  while (!ended) {
    bool pressing = false;
    {
      std::lock_guard g(live->lock);
      pressing = !live->sent.empty() || live->stop_asked_ms.has_value();
    }
    auto item = child.lines.recv_for(pressing ? timings.busy_wait : timings.idle_wait);
    if (item) {
      if (auto* l = std::get_if<ChildMessage::Line>(&item->value)) {
        // Standard error stays in the runner's tail for the end's message.
        if (l->stream == kStdout) claude_events_loop(ctx, *live, l->text, l->whole);
      } else {
        const auto& e = std::get<ChildMessage::End>(item->value);
        if (e.exit_known) code = e.exit_code;
        ended = true;
      }
      continue;
    }
    if (child.lines.closed()) break;

    // The tick: the limits that need no new line, the continue after a usage-limit reset,
    // and a stop that was not obeyed within the grace is forced; one change of the run.
    live->order.run([&] { claude_tick(ctx, live, child, timings); });
  }

  // The writer of the program's input ends with the program.
  live->input.abort();
  live->input.join();

  // 1: the drain.
  while (auto item = child.lines.recv_for(timings.drain_wait)) {
    if (auto* l = std::get_if<ChildMessage::Line>(&item->value); l && l->stream == kStdout)
      claude_events_loop(ctx, *live, l->text, l->whole);
  }
  live->order.run([&] { claude_run_end(ctx, live, child, code); });
}

namespace {

void claude_tick(EngineContext& ctx, const std::shared_ptr<ClaudeLive>& live, RunningChild& child,
                 const ClaudeTimings& timings) {
    const int64_t run_id = live->run_id;
    bool force = false;
    bool go_on = false;
    std::optional<std::pair<LimitKind, Json>> limit;
    {
      std::lock_guard g(live->lock);
      const int64_t now = now_ms();
      if (live->turn && !live->stop_asked_ms) {
        if (auto kind = run_limit_check(live->spend, now)) limit.emplace(*kind, run_limit_spent_json(live->spend, now));
      }
      {
        std::lock_guard s(live->status_lock);
        go_on = live->continue_auto && live->continue_at && now / 1000 >= *live->continue_at &&
                live->state == kReady && !live->turn && !live->retry_stopped;
      }
      if (live->stop_asked_ms && !live->closed_by_force &&
          steady_ms() - *live->stop_asked_ms >= timings.stop_grace.count()) {
        live->closed_by_force = true;
        force = true;
      }
    }
    if (limit) {
      run_limit_stop(ctx, *live, limit->first, std::move(limit->second));
      run_changed_notify(ctx, run_id);
    }
    if (go_on) {
      live->usage_limit_continue(ctx);
      run_changed_notify(ctx, run_id);
    }
    if (prompt_confirm_check(ctx, *live, child, timings)) run_changed_notify(ctx, run_id);
    if (force) {
      (void)job_object_terminate(live->job);
      run_event_note_text(*ctx.db, run_id, "stopped_by_force", std::nullopt, "{}");
      run_changed_notify(ctx, run_id);
    }
}

// The end of the program: how it ended, the prompts it never took, the retry.
void claude_run_end(EngineContext& ctx, const std::shared_ptr<ClaudeLive>& live, RunningChild& child,
                    std::optional<int32_t> code) {
  const int64_t run_id = live->run_id;
  // 2
  bool forced = false, turn = false, retry_stopped = false, ending = false, by_engine = false, now = false;
  std::vector<std::string> untaken;
  {
    std::lock_guard g(live->lock);
    for (const SentPrompt& e : live->sent) untaken.push_back(e.id);
    forced = live->closed_by_force;
    now = live->stopped_now;
    turn = live->turn;
    retry_stopped = live->retry_stopped;
    ending = live->ending;
    by_engine = live->stopped_by_engine;
  }
  std::string tail;
  if (child.output) {
    for (const std::string& s : child.output->stderr_tail()) {
      if (!tail.empty()) tail += '\n';
      tail += s;
    }
  }

  // 3: the outcome.
  std::string state = "failed";
  std::string error;
  if (by_engine) {
    // The engine's own stop: neither a failure nor a crash, and nothing to retry.
    state = turn ? "stopped" : "ended";
    if (turn) error = std::string(kStoppedByEngine);
  } else if (forced) {
    state = "stopped";
    error = now ? "stopped at once by the owner" : "closed by force after it did not stop by itself";
  } else if (turn && code == 0) {
    error = "the CLI ended in the middle of a turn and gave no result";
  } else if (!turn && (code == 0 || retry_stopped || ending)) {
    state = "ended";
  } else if (!tail.empty()) {
    error = tail;
  } else if (code) {
    error = "the CLI ended with code " + std::to_string(*code) + " and wrote no error";
  } else {
    error = "the CLI ended without an exit code and wrote no error";
  }

  // 4
  for (const std::string& id : untaken)
    (void)prompt_set_stage(*ctx.db, id, "failed", "the session ended before it took the prompt");
  // 5
  if (state == "failed" && auth_failure_text_match(error)) login_failed_record(ctx, run_id, live->options.account, error);
  // 6
  (void)run_set_ended(*ctx.db, run_id, state, code, error);
  // 7
  if (ctx.runs) live_claude_remove(*ctx.runs, run_id);
  suggestion_forget(ctx, run_id);
  // 8
  if (by_engine) {
    // No retry after the engine's own stop.
  } else if (state == "failed" && turn && !retry_stopped) {
    TurnOutcome died;
    died.text = error;
    died.code = "died";
    died.failed = true;
    // The run has left the registry already: its options go with the failure.
    died.options = options_with_settings(live->options, live->settings);
    (void)retry_after_failure(ctx, run_id, "claude", died);
  } else if (forced && !(ctx.runs && ctx.runs->stopping.load())) {
    // A run closed by force was stopped, not failed: its pending retry is dropped.
    (void)retry_after_failure(ctx, run_id, "claude", TurnOutcome{});
  }
  // 9
  run_changed_notify(ctx, run_id);
}

}  // namespace

void claude_stdout_read(std::shared_ptr<EngineContext> ctx, std::shared_ptr<ClaudeLive> live,
                        std::shared_ptr<RunningChild> child, AgentSetup) {
  claude_stdout_read_with(*ctx, live, *child, ClaudeTimings{});
}


}  // namespace tv
