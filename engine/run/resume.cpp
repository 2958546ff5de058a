// The retry tick; see resume.h.
#include "engine/run/resume.h"

#include <charconv>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/base/clock.h"
#include "engine/base/json.h"
#include "engine/base/random.h"
#include "engine/base/text.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/run/continue_start.h"
#include "engine/run/live.h"
#include "engine/run/start.h"
#include "engine/run/prompt.h"
#include "engine/run/queue.h"
#include "engine/base/refusal_text.h"
#include "engine/run/retry.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"

namespace tv {

namespace {

// Waits older than this are not restored when the engine starts again.
constexpr int64_t kRestoreWindowMs = 172800LL * 1000;
// How long a resume waits when another program has just written the session file.
constexpr int64_t kFileBusyWaitS = 30;

constexpr std::string_view kCandidatesSql =
    "SELECT r.id, r.provider, r.native_id, r.cwd FROM runs r\n"
    "  WHERE r.ended_at IS NOT NULL AND r.native_id<>'' AND r.ended_at > ?1\n"
    "  AND r.id = (SELECT max(x.id) FROM runs x WHERE x.provider=r.provider AND x.native_id=r.native_id)\n"
    "  AND EXISTS (SELECT 1 FROM run_events e WHERE e.run_id=r.id AND e.kind='retry_wait')";

// The newest event that says where the run's retry stands.
constexpr std::string_view kDecidingEventSql =
    "SELECT kind, body FROM run_events WHERE run_id=?1 AND kind IN "
    "('retry_wait','retry_gave_up','retry_stopped','retry_not','prompt','auto_continued') "
    "ORDER BY id DESC LIMIT 1";

struct Candidate {
  int64_t id = 0;
  std::string provider;
  std::string native_id;
  std::string cwd;
  Json body;
};

void event_add(EngineContext& ctx, int64_t run_id, std::string_view kind, const Json& body) {
  run_event_note(*ctx.db, run_id, kind, std::nullopt, body);
}

std::string text_or(const Json& body, const char* key, std::string fallback) {
  if (!body.is_object()) return fallback;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// An unsigned member cut to its low 32 bits; a missing, signed or fractional one gives
// the fallback.
uint32_t count_or(const Json& body, const char* key, uint32_t fallback) {
  if (!body.is_object()) return fallback;
  auto it = body.find(key);
  if (it == body.end() || !it->is_number_unsigned()) return fallback;
  return static_cast<uint32_t>(it->get<uint64_t>());
}

// A whole number that fits a signed 64-bit value, else 0.
int64_t time_or_zero(const Json& body, const char* key) {
  if (!body.is_object()) return 0;
  auto it = body.find(key);
  if (it == body.end()) return 0;
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  return 0;
}

std::shared_ptr<RetryState> state_from_wait(const Candidate& c) {
  auto s = std::make_shared<RetryState>();
  s->kind = text_or(c.body, "kind", "") == "limit" ? RetryKind::limit : RetryKind::transient;
  s->rule = text_or(c.body, "rule", "");
  s->text = text_or(c.body, "text", "");
  s->tries = count_or(c.body, "try", 1);
  s->total = count_or(c.body, "total", 1);
  s->at_s = time_or_zero(c.body, "at");
  s->tool = c.provider;
  s->folder = c.cwd;
  s->session_id = c.native_id;
  if (c.body.is_object()) {
    if (auto it = c.body.find("options"); it != c.body.end()) {
      if (auto stored = run_options_from_stored(*it)) s->options = std::move(*stored);
    }
  }
  // The run's own program decides, whatever the stored options say.
  s->options.provider = c.provider;
  return s;
}

// The candidates whose newest deciding event is still the wait; empty when the query fails.
std::vector<Candidate> waits_read(Db& db, const std::string& cutoff) {
  auto conn = db.lock();
  auto out = conn->rows(
      kCandidatesSql,
      [](const Stmt& row) { return Candidate{row.int64(0), row.text(1), row.text(2), row.text(3), Json()}; }, cutoff);
  if (!out) return {};
  std::vector<Candidate> kept;
  for (Candidate& c : *out) {
    auto deciding =
        conn->one(kDecidingEventSql, [](const Stmt& row) { return std::pair{row.text(0), row.text(1)}; }, c.id);
    if (!deciding || !*deciding) continue;
    if ((**deciding).first != run_kind::retry_wait) continue;
    auto body = json_parse((**deciding).second);
    c.body = body ? std::move(*body) : Json();
    kept.push_back(std::move(c));
  }
  return kept;
}

// Rebuilds the states of runs that ended waiting; a state the registry holds already wins.
void waits_restore(EngineContext& ctx) {
  const std::string cutoff = utc_text_from_ms(now_ms() - kRestoreWindowMs);
  for (const Candidate& c : waits_read(*ctx.db, cutoff)) {
    auto state = state_from_wait(c);
    std::lock_guard g(ctx.runs->retries.lock);
    ctx.runs->retries.runs.try_emplace(c.id, std::move(state));
  }
}

std::string_view tool_display_name(std::string_view tool) {
  if (tool == "grok") return "Grok";
  if (tool == "codex") return "Codex";
  return "Claude Code";
}

std::string continue_text(RetryKind kind, std::string_view tool, bool ja) {
  if (kind == RetryKind::limit)
    return ja ? "[Tollivane] 利用上限がリセットされました。停止した位置から続行してください。"
              : "[Tollivane] The usage limit has reset. Continue from where you stopped.";
  std::string name(tool_display_name(tool));
  return ja ? "[Tollivane] 前回のターンは " + name + " のエラーで停止しました。停止した位置から続行してください。"
            : "[Tollivane] The last turn stopped on an error of " + name + ". Continue from where you stopped.";
}

std::optional<std::string> setting_read(Db& db, std::string_view key) {
  auto v = settings_get(db, key);
  if (!v) return std::nullopt;
  return *v;
}

// `retry.switch_after`: a positive decimal 32-bit count, spaces around and one leading
// plus allowed; anything else means never.
std::optional<uint32_t> switch_after_read(Db& db) {
  auto raw = setting_read(db, "retry.switch_after");
  if (!raw) return std::nullopt;
  std::string_view v = text_trim(*raw);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  if (n == 0 || n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(n);
}

void queue_unpause(Db& db, int64_t run_id) {
  if (auto key = queue_paused_key(db, run_id)) (void)settings_set(db, *key, "");
}

bool is_live(RunRegistries& runs, int64_t run_id) { return live_run_get(runs, run_id).has_value(); }

// A run that left the registries since it was found live counts as busy.
bool is_busy(RunRegistries& runs, int64_t run_id) {
  auto live = live_run_get(runs, run_id);
  if (!live) return true;
  const TurnState t = (*live)->turn_state();
  return t.working || t.busy || t.retry_stopped;
}

// Switches the model once a run had `retry.switch_after` overloads in a row.
void model_switch_maybe(EngineContext& ctx, int64_t run_id, const RetryState& s) {
  if (s.switched) return;
  auto after = switch_after_read(*ctx.db);
  if (!after || s.overloads < *after) return;
  auto named = setting_read(*ctx.db, "retry.switch_model." + s.tool);
  if (!named) return;
  std::string model(text_trim(*named));
  if (model.empty()) return;
  bool ok = run_change_model(*ctx.runs, run_id, model, std::nullopt).has_value();
  Json body = Json::object();
  body["model"] = model;
  body["ok"] = ok;
  event_add(ctx, run_id, "retry_switched", body);
  std::lock_guard g(ctx.runs->retries.lock);
  if (auto it = ctx.runs->retries.runs.find(run_id); it != ctx.runs->retries.runs.end()) it->second->switched = true;
}

// Marks the run's state as continued with prompt `prompt_id` and notes the run's newest
// event, so the retry logic can tell the continued turn's events from older ones.
void pending_mark(EngineContext& ctx, int64_t run_id, const std::string& prompt_id) {
  std::lock_guard g(ctx.runs->retries.lock);
  auto it = ctx.runs->retries.runs.find(run_id);
  if (it == ctx.runs->retries.runs.end()) return;
  it->second->pending = prompt_id;
  int64_t mark = 0;
  {
    auto conn = ctx.db->lock();
    auto newest = conn->one("SELECT coalesce(max(id), 0) FROM run_events WHERE run_id=?1", first_int64, run_id);
    if (newest && *newest) mark = **newest;
  }
  it->second->event_mark = mark;
}

// Resumes an ended run as a new run on its session. The new run's id, or absent when this
// state is done with for now (waiting for the session file, or given up).
std::optional<int64_t> resume_ended(EngineContext& ctx, int64_t run_id, const RetryState& s, int64_t later) {
  auto started = run_start_cmd(ctx, s.tool + ":" + s.session_id, false, s.options);
  if (started) {
    std::lock_guard g(ctx.runs->retries.lock);
    if (auto state = retry_state_take(*ctx.runs, run_id)) retry_state_put(*ctx.runs, *started, std::move(state));
    return *started;
  }
  if (started.error().kind() == RefusedKind::written_just_now) {
    retry_pending_clear(*ctx.runs, run_id, true, later);
    return std::nullopt;
  }
  {
    std::lock_guard g(ctx.runs->retries.lock);
    (void)retry_state_take(*ctx.runs, run_id);
  }
  if (auto run = run_get(*ctx.db, run_id); run && *run) {
    std::string message = s.text + "\n\n" + run_error_text(started.error());
    retry_give_up(ctx, run_id, s.tool, **run, message, s.total == 0 ? 0 : s.total - 1, "resume");
  }
  return std::nullopt;
}

// Continues one due state (run `run_id`, copy `s`); the id of the run the continue text
// went to, or absent.
std::optional<int64_t> continue_one(EngineContext& ctx, int64_t run_id, const RetryState& s, int64_t later) {
  RunRegistries& runs = *ctx.runs;
  if (!retry_auto_on(*ctx.db, s.folder)) {
    {
      std::lock_guard g(runs.retries.lock);
      (void)retry_state_take(runs, run_id);
    }
    event_add(ctx, run_id, run_kind::retry_stopped, Json{{"why", "off"}});
    run_changed_notify(ctx, run_id);
    return std::nullopt;
  }

  int64_t run = run_id;
  if (!is_live(runs, run_id)) {
    auto resumed = resume_ended(ctx, run_id, s, later);
    if (!resumed) return std::nullopt;
    run = *resumed;
  } else if (is_busy(runs, run_id)) {
    retry_pending_clear(runs, run_id, false, 0);
    return std::nullopt;
  }

  const std::string text = continue_text(s.kind, s.tool, studio_lang(*ctx.db) == "ja");
  model_switch_maybe(ctx, run, s);

  const std::string prompt_id = uuid_v4_text();
  pending_mark(ctx, run, prompt_id);
  queue_unpause(*ctx.db, run);
  auto sent = run_send_prompt(ctx, run, prompt_id, text, {});

  Json body = Json::object();
  body["prompt_id"] = prompt_id;
  body["sent"] = sent.has_value();
  body["why"] = "error";
  body["kind"] = std::string(retry_kind_text(s.kind));
  body["try"] = s.tries;
  event_add(ctx, run, "auto_continued", body);

  if (!sent) {
    retry_pending_clear(runs, run, false, 0);
    TurnOutcome outcome;
    outcome.text = run_error_text(sent.error());
    // A Codex turn that would spend bought credit is a used-up plan, as Codex itself says.
    if (sent.error().kind() == RefusedKind::credit_ask) outcome.code = "usageLimitExceeded";
    outcome.failed = true;
    (void)retry_after_failure(ctx, run, s.tool, outcome);
  }
  run_changed_notify(ctx, run);
  return run;
}

}  // namespace

std::vector<int64_t> resume_after_limit_scan(EngineContext& ctx, int64_t now_s) {
  std::vector<int64_t> handed;
  if (!ctx.runs || !ctx.db) return handed;
  RunRegistries& runs = *ctx.runs;
  if (!runs.restored_waits.exchange(true)) waits_restore(ctx);

  // Marking a state as being worked on (pending empty) keeps a second tick off it.
  std::vector<std::pair<int64_t, RetryState>> due;
  {
    std::lock_guard g(runs.retries.lock);
    for (auto& [id, state] : runs.retries.runs) {
      if (!state || state->at_s > now_s || state->judging || state->pending) continue;
      state->pending = std::string();
      due.emplace_back(id, *state);
    }
  }
  const int64_t later = now_s + kFileBusyWaitS;
  for (const auto& [run_id, state] : due) {
    if (auto run = continue_one(ctx, run_id, state, later)) handed.push_back(*run);
  }
  return handed;
}

void limit_reset_continue(EngineContext& ctx, int64_t run_id, std::string_view program) {
  if (!ctx.db) return;
  const std::string text = continue_text(RetryKind::limit, program, studio_lang(*ctx.db) == "ja");
  queue_unpause(*ctx.db, run_id);
  const std::string prompt_id = uuid_v4_text();
  bool sent = run_send_prompt(ctx, run_id, prompt_id, text, {}).has_value();
  Json body = Json::object();
  body["prompt_id"] = prompt_id;
  body["sent"] = sent;
  event_add(ctx, run_id, "auto_continued", body);
}

void retry_pending_clear(RunRegistries& runs, int64_t run_id, bool move, int64_t at_s) {
  std::lock_guard g(runs.retries.lock);
  auto it = runs.retries.runs.find(run_id);
  if (it == runs.retries.runs.end()) return;
  it->second->pending.reset();
  if (move) it->second->at_s = at_s;
}

bool retry_now(EngineContext& ctx, int64_t run_id) {
  if (!ctx.runs) return false;
  // A retry asked for before the first tick of a new engine still finds the waits that the
  // previous engine left.
  if (ctx.db && !ctx.runs->restored_waits.exchange(true)) waits_restore(ctx);
  const int64_t now = now_secs();
  {
    std::lock_guard g(ctx.runs->retries.lock);
    auto it = ctx.runs->retries.runs.find(run_id);
    if (it == ctx.runs->retries.runs.end() || !it->second) return false;
    it->second->at_s = now;
  }
  (void)resume_after_limit_scan(ctx, now);
  return true;
}

}  // namespace tv
