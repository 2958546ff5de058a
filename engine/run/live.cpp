// Live runs, their lookups and their status (see live.h).
#include "engine/run/live.h"

#include <algorithm>

#include "engine/base/args.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include "engine/base/clock.h"
#include "engine/base/text.h"
#include "engine/run/registries.h"
#include "engine/proc/child.h"
#include "engine/store/db.h"

namespace tv {

// ---- Handles ----

std::optional<Json> LiveRun::context_usage_ask() { return std::nullopt; }

std::string TurnRun::native_id() {
  std::lock_guard g(status_lock);
  return session_id.value_or("");
}

TurnState TurnRun::turn_state() {
  const bool running = turn.load();
  TurnState t;
  t.turn = running;
  t.working = running;
  return t;
}

// ---- Registering and finding ----

void live_run_add(RunRegistries& runs, int64_t run_id, std::shared_ptr<LiveRun> handle) {
  // A handle is not shared before it is registered: its id is made the one it is found by.
  handle->run_id = run_id;
  runs.live_runs.put(run_id, std::move(handle));
}

std::shared_ptr<LiveRun> live_run_remove(RunRegistries& runs, int64_t run_id) { return runs.live_runs.take(run_id); }

std::shared_ptr<LiveRun> live_run_find(RunRegistries& runs, int64_t run_id) { return runs.live_runs.get(run_id); }

std::expected<std::shared_ptr<LiveRun>, Refused> live_run_get(RunRegistries& runs, int64_t run_id) {
  auto handle = runs.live_runs.get(run_id);
  if (!handle) return std::unexpected(Refused(refused::RunGone{run_id}));
  if (auto refusal = handle->not_driven()) return std::unexpected(std::move(*refusal));
  return handle;
}

std::vector<std::shared_ptr<LiveRun>> live_runs_all(RunRegistries& runs) {
  std::vector<std::shared_ptr<LiveRun>> out;
  std::lock_guard g(runs.live_runs.lock);
  out.reserve(runs.live_runs.runs.size());
  for (const auto& [_, handle] : runs.live_runs.runs)
    if (handle) out.push_back(handle);
  return out;
}

void live_runs_stop_all(RunRegistries& runs) {
  runs.stopping.store(true);
  // The programs in console windows first, then the runs the engine drives.
  auto all = live_runs_all(runs);
  std::stable_partition(all.begin(), all.end(), [](const auto& run) { return run->not_driven().has_value(); });
  for (const auto& run : all) run->engine_stop(runs);
}

std::vector<int64_t> live_run_ids_where(RunRegistries& runs, const std::function<bool(LiveRun&)>& pick) {
  std::vector<int64_t> out;
  for (const auto& handle : live_runs_all(runs))
    if (pick(*handle)) out.push_back(handle->run_id);
  return out;
}

std::optional<int64_t> live_run_by_native_id(RunRegistries& runs, std::string_view session_id) {
  if (session_id.empty()) return std::nullopt;
  // The handles are read after the table's lock is let go. A session open in two runs
  // is the one whose prompts are written in its order (the program that reads the session
  // itself) before one that takes a turn at a time.
  const auto all = live_runs_all(runs);
  for (bool one_turn : {false, true})
    for (const auto& handle : all)
      if (handle->one_turn_at_a_time() == one_turn && handle->native_id() == session_id) return handle->run_id;
  return std::nullopt;
}

ModelChoice run_effective_settings(RunSettings& settings) {
  std::lock_guard g(settings.lock);
  ModelChoice out = settings.start;
  if (settings.changed.model) out.model = settings.changed.model;
  if (settings.changed.effort) out.effort = settings.changed.effort;
  if (settings.changed.speed) out.speed = settings.changed.speed;
  return out;
}

// ---- Suggestions and retries ----

std::optional<Suggestion> prompt_suggestion_get(RunRegistries& runs, int64_t run_id) {
  std::lock_guard g(runs.suggestions_lock);
  auto it = runs.suggestions.find(run_id);
  if (it == runs.suggestions.end()) return std::nullopt;
  return it->second;
}

void prompt_suggestion_forget(RunRegistries& runs, int64_t run_id) {
  std::lock_guard g(runs.suggestions_lock);
  runs.suggestions.erase(run_id);
}

std::optional<RetryView> retry_view_get(RunRegistries& runs, int64_t run_id) {
  RetryView v;
  {
    std::lock_guard g(runs.retries.lock);
    auto it = runs.retries.runs.find(run_id);
    if (it == runs.retries.runs.end()) return std::nullopt;
    const RetryState& state = *it->second;
    v.tool = state.tool;
    v.kind = state.kind;
    v.rule = state.rule;
    v.text = state.text;
    v.at = state.at_s;
    v.tries = state.tries;
    v.total = state.total;
    v.judging = state.judging;
  }
  // The settings are read after the table's lock is let go.
  v.cap = runs.db ? retry_cap(*runs.db) : 10;
  v.total_cap = 3 * v.cap;
  v.text = retry_text_words(v.text);
  return v;
}

// ---- Run status ----

std::expected<std::optional<RunStatus>, Refused> run_alive_check(RunRegistries& runs, int64_t run_id, int64_t now) {
  if (!runs.db) return std::unexpected(Refused::storage("no database"));
  auto row = run_get(*runs.db, run_id);
  if (!row) return std::unexpected(Refused::storage(row.error().display()));
  if (!*row) return std::optional<RunStatus>();

  RunStatus s;
  s.run = std::move(**row);
  // The lookup releases the registry before the handle is read.
  if (auto live = live_run_find(runs, run_id)) {
    s.alive = true;
    live->status_read(runs, now, s);
  }
  s.retry = retry_view_get(runs, run_id);
  return std::optional<RunStatus>(std::move(s));
}

std::expected<std::optional<RunStatus>, Refused> run_alive_check(RunRegistries& runs, int64_t run_id) {
  return run_alive_check(runs, run_id, now_ms());
}

std::vector<RunStatus> runs_alive_check(RunRegistries& runs, int64_t now) {
  std::vector<RunStatus> out;
  for (int64_t id : live_run_ids_where(runs, [](LiveRun& r) { return r.listed_live(); })) {
    auto s = run_alive_check(runs, id, now);
    if (s && *s) out.push_back(std::move(**s));
  }
  return out;
}

Json run_status_json(const RunStatus& s) {
  Json o = Json::object();
  o["run"] = run_to_json(s.run);
  o["alive"] = s.alive;
  o["partial"] = s.partial;
  if (s.thinking) {
    Json t = Json::object();
    t["ms"] = s.thinking->ms;
    t["tokens"] = s.thinking->tokens;
    o["thinking"] = std::move(t);
  } else {
    o["thinking"] = nullptr;
  }
  o["quiet_secs"] = s.quiet_secs;
  o["programs"] = s.programs;
  o["cpu"] = cpu_json(s.cpu);
  o["background"] = s.background;
  o["busy_tool"] = s.busy_tool ? Json(*s.busy_tool) : Json(nullptr);
  o["limited"] = s.limited;
  o["resets_at"] = s.resets_at ? Json(*s.resets_at) : Json(nullptr);
  o["continue_at"] = s.continue_at ? Json(*s.continue_at) : Json(nullptr);
  o["weight"] = weight_json(s.weight);
  if (s.suggestion) {
    Json g = Json::object();
    g["id"] = s.suggestion->id;
    g["text"] = s.suggestion->text;
    o["suggestion"] = std::move(g);
  } else {
    o["suggestion"] = nullptr;
  }
  o["retry"] = s.retry ? retry_view_json(*s.retry) : Json(nullptr);
  return o;
}

Json runs_status_json(std::span<const RunStatus> statuses) {
  Json a = Json::array();
  for (const auto& s : statuses) a.push_back(run_status_json(s));
  return a;
}

namespace {

// Every column of the attachment rows one query picks, each row as an object of its
// columns, so that a column added later reaches the interface without a change here.
Result<std::vector<SharedJson>> attachment_rows_where(Db& db, std::string_view sql, std::string_view key) {
  auto conn = db.lock();
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(conn->raw(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
    return fail(conn->last_error());
  Stmt st(conn->raw(), raw);  // finalizes the statement
  st.bind(1, key);
  return st.rows([raw](const Stmt& row) {
    Json o = Json::object();
    for (int i = 0; i < row.columns(); ++i) {
      const char* name = sqlite3_column_name(raw, i);
      switch (sqlite3_column_type(raw, i)) {
        case SQLITE_NULL: o[name] = nullptr; break;
        case SQLITE_INTEGER: o[name] = row.int64(i); break;
        case SQLITE_FLOAT: o[name] = row.real(i); break;
        default: o[name] = row.text(i); break;
      }
    }
    return SharedJson(std::move(o));
  });
}

}  // namespace

Result<std::vector<SharedJson>> prompt_attachments_rows(Db& db, std::string_view prompt_id) {
  return attachment_rows_where(db, "SELECT * FROM attachments WHERE prompt_id=?1 ORDER BY created_at, rowid",
                               prompt_id);
}

Result<std::optional<SharedJson>> attachment_row_get(Db& db, std::string_view id) {
  auto rows = attachment_rows_where(db, "SELECT * FROM attachments WHERE id=?1", id);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<SharedJson>();
  return std::optional<SharedJson>(std::move(rows->front()));
}

std::expected<std::optional<RunPage>, Refused> run_page(RunRegistries& runs, int64_t run_id, int64_t after_id,
                                                        int64_t now) {
  auto refuse = [](const Error& e) { return std::unexpected(Refused::storage(e.display())); };
  if (!runs.db) return std::unexpected(Refused::storage("no database"));
  Db& db = *runs.db;
  auto row = run_get(db, run_id);
  if (!row) return refuse(row.error());
  if (!*row) return std::optional<RunPage>();
  AgentRun run = std::move(**row);
  // A page asked for an old run of a session shows the session's newest run.
  if (!run.native_id.empty()) {
    auto newest = run_by_provider_native(db, run.provider, run.native_id);
    if (!newest) return refuse(newest.error());
    if (*newest) run = std::move(**newest);
  }

  auto status = run_alive_check(runs, run.id, now);
  if (!status) return std::unexpected(status.error());
  if (!*status) return std::optional<RunPage>();

  RunPage page;
  page.view = std::move(**status);
  auto events = run_events_page_visible(db, run.id, after_id);
  if (!events) return refuse(events.error());
  page.events = std::move(*events);
  auto prompts = prompts_of_run(db, run.id);
  if (!prompts) return refuse(prompts.error());
  page.prompts = std::move(*prompts);
  for (const auto& p : page.prompts) {
    auto files = prompt_attachments_rows(db, p.id);
    if (!files) return refuse(files.error());
    for (auto& f : *files) page.attachments.push_back(std::move(f));
  }
  return std::optional<RunPage>(std::move(page));
}

Json run_page_json(const RunPage& page) {
  Json o = Json::object();
  o["view"] = run_status_json(page.view);
  o["events"] = run_events_to_json(page.events);
  Json prompts = Json::array();
  for (const auto& p : page.prompts) prompts.push_back(prompt_to_json(p));
  o["prompts"] = std::move(prompts);
  Json files = Json::array();
  for (const auto& f : page.attachments) files.push_back(f.get());
  o["attachments"] = std::move(files);
  return o;
}

// ---- Changing a live run ----

namespace {

std::optional<std::string> trimmed_text(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto t = text_trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool is_busy(const Refused& r) { return r.kind() == RefusedKind::busy; }

RunDrivers drivers_of(RunRegistries& runs) {
  std::lock_guard g(runs.drivers_lock);
  return runs.drivers;
}

// After a change took effect now, the same wish no longer waits for the next turn.
void next_turn_clear(RunRegistries& runs, int64_t run_id, bool model, bool effort, bool speed) {
  std::lock_guard g(runs.next_turn_lock);
  auto it = runs.next_turn.find(run_id);
  if (it == runs.next_turn.end()) return;
  if (model) it->second.model.reset();
  if (effort) it->second.effort.reset();
  if (speed) it->second.speed.reset();
  if (it->second.empty()) runs.next_turn.erase(it);
}

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

void run_change_not_taken_event(RunRegistries& runs, int64_t run_id, Json asked, const Refused& refusal) {
  if (!runs.db) return;
  Json body = Json::object();
  body["asked"] = std::move(asked);
  if (const auto* kept = std::get_if<refused::NotChanged>(&refusal.fields)) {
    body["used"] = kept->now.get();
    body["reason"] = kept->reason;
  } else {
    body["used"] = nullptr;
    body["reason"] = refused_text(refusal);
  }
  run_event_note(*runs.db, run_id, "model_not_taken", std::nullopt, body);
}

Json run_change_asked_event(RunRegistries& runs, int64_t run_id, const ModelChoice& wish) {
  ModelChoice waiting;  // what waits now, merged with what waited before
  {
    std::lock_guard g(runs.next_turn_lock);
    auto& entry = runs.next_turn[run_id];
    if (wish.model) entry.model = wish.model;
    if (wish.effort) entry.effort = wish.effort;
    if (wish.speed) entry.speed = wish.speed;
    waiting = entry;
  }
  if (runs.db) {
    Json body = Json::object();
    if (wish.model || wish.effort) {
      body["model"] = opt_json(waiting.model);
      body["effort"] = opt_json(waiting.effort);
      body["next_turn"] = true;
      body["after_turn"] = true;
      run_event_note(*runs.db, run_id, run_kind::model_asked, std::nullopt, body);
    }
    if (wish.speed) {
      Json speed = Json::object();
      speed["speed"] = *waiting.speed;
      speed["next_turn"] = true;
      speed["after_turn"] = true;
      run_event_note(*runs.db, run_id, run_kind::speed_asked, std::nullopt, speed);
    }
  }
  Json answer = Json::object();
  answer["model"] = opt_json(wish.model);
  answer["effort"] = opt_json(wish.effort);
  answer["speed"] = opt_json(wish.speed);
  answer["next_turn"] = true;
  answer["after_turn"] = true;
  return answer;
}

std::optional<ModelChoice> run_next_turn_change(RunRegistries& runs, int64_t run_id) {
  std::lock_guard g(runs.next_turn_lock);
  auto it = runs.next_turn.find(run_id);
  if (it == runs.next_turn.end()) return std::nullopt;
  return it->second;
}

std::expected<Json, Refused> run_change_model(RunRegistries& runs, int64_t run_id,
                                              const std::optional<std::string>& model,
                                              const std::optional<std::string>& effort) {
  auto change = drivers_of(runs).model_change;
  if (!change) return std::unexpected(Refused::not_yet_built("changing the model of a running session"));
  auto done = change(run_id, model, effort);
  if (!done) {
    if (!is_busy(done.error())) return std::unexpected(done.error());
    return run_change_asked_event(runs, run_id, ModelChoice{trimmed_text(model), trimmed_text(effort), std::nullopt});
  }
  next_turn_clear(runs, run_id, trimmed_text(model).has_value(), trimmed_text(effort).has_value(), false);
  return done->get();
}

std::expected<Json, Refused> run_change_speed(RunRegistries& runs, int64_t run_id, const std::string& speed) {
  auto change = drivers_of(runs).speed_change;
  if (!change) return std::unexpected(Refused::not_yet_built("changing the speed of a running session"));
  auto done = change(run_id, speed);
  if (!done) {
    if (!is_busy(done.error())) return std::unexpected(done.error());
    return run_change_asked_event(runs, run_id, ModelChoice{std::nullopt, std::nullopt, trimmed_text(speed)});
  }
  next_turn_clear(runs, run_id, false, false, true);
  return done->get();
}

void run_change_pending_apply(RunRegistries& runs, int64_t run_id) {
  std::optional<ModelChoice> wish;
  {
    std::lock_guard g(runs.next_turn_lock);
    auto it = runs.next_turn.find(run_id);
    if (it == runs.next_turn.end()) return;
    wish = std::move(it->second);
    runs.next_turn.erase(it);
  }
  // A run that is busy again keeps the wish for its next turn; a run gone drops it; any
  // other refusal is recorded, since nobody waits for the answer any more.
  auto not_taken = [&](const std::expected<Json, Refused>& done, Json asked) {
    if (done || done.error().kind() == RefusedKind::run_gone) return;
    run_change_not_taken_event(runs, run_id, std::move(asked), done.error());
  };
  if (wish->model || wish->effort)
    not_taken(run_change_model(runs, run_id, wish->model, wish->effort),
              Json{{"model", opt_json(wish->model)}, {"effort", opt_json(wish->effort)}});
  if (wish->speed) not_taken(run_change_speed(runs, run_id, *wish->speed), Json{{"speed", *wish->speed}});
  if (runs.run_changed) runs.run_changed(run_id);
}

bool run_wish_waiting(RunRegistries& runs, int64_t run_id) {
  std::lock_guard g(runs.next_turn_lock);
  return runs.next_turn.contains(run_id);
}

// ---- Host commands on live runs ----

bool arg_has_text(const Json& args, std::string_view key) {
  if (!args.is_object()) return false;
  auto it = args.find(std::string(key));
  return it != args.end() && it->is_string() && !text_trim(it->get_ref<const std::string&>()).empty();
}

int64_t arg_run_id(const Json& args, std::string_view key) {
  return int64_field(args, std::string(key).c_str()).value_or(0);
}

Refused bad_request_from_value(const Json& value) {
  return Refused::bad_request(value.is_string() ? value.get<std::string>() : json_dump(value));
}

Json session_move_answer_json(int64_t run_id, std::string_view name) {
  Json o = Json::object();
  o["run"] = run_id;
  o["name"] = name;
  return o;
}

namespace {

std::optional<std::string> string_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::expected<Json, Refused> run_model_cmd(RunRegistries& runs, const Json& args) {
  const int64_t run = arg_run_id(args, "run");
  auto speed = trimmed_text(string_arg(args, "speed"));
  Json answer = Json::object();
  if (arg_has_text(args, "model") || arg_has_text(args, "effort") || !speed) {
    auto changed = run_change_model(runs, run, string_arg(args, "model"), string_arg(args, "effort"));
    if (!changed) return std::unexpected(changed.error());
    answer = std::move(*changed);
  } else {
    answer["next_turn"] = true;
  }
  if (speed) {
    auto changed = run_change_speed(runs, run, *speed);
    if (!changed) return std::unexpected(changed.error());
    Json value = nullptr;
    if (changed->is_object() && changed->contains("speed")) value = (*changed)["speed"];
    if (!answer.is_object()) answer = Json::object();
    answer["speed"] = std::move(value);
  }
  return answer;
}

}  // namespace

std::optional<std::expected<Json, Refused>> live_runs_command(RunRegistries& runs, std::string_view op,
                                                             const Json& args) {
  using Out = std::expected<Json, Refused>;
  if (op == "view") {
    auto s = run_alive_check(runs, arg_run_id(args, "run"));
    if (!s) return Out(std::unexpected(s.error()));
    return Out(*s ? run_status_json(**s) : Json(nullptr));
  }
  if (op == "feed") {
    auto page = run_page(runs, arg_run_id(args, "run"), arg_run_id(args, "after"), now_ms());
    if (!page) return Out(std::unexpected(page.error()));
    return Out(*page ? run_page_json(**page) : Json(nullptr));
  }
  if (op == "live") return Out(runs_status_json(runs_alive_check(runs, now_ms())));
  if (op == "running") {
    auto id = live_run_by_native_id(runs, string_arg(args, "native_id").value_or(""));
    return Out(id ? Json(*id) : Json(nullptr));
  }
  if (op == "run_model") return run_model_cmd(runs, args);
  return std::nullopt;
}

// ---- The host's run services ----

Result<int64_t> helpers_waiting_count(Db& db, int64_t run_id) {
  auto conn = db.lock();
  // A helper belongs to its parent's session: a continued run waits for it as well.
  auto count = conn->one(
      "SELECT count(*) FROM helpers h JOIN runs me ON me.id = ?1 WHERE h.waiting = 1 AND (h.parent_run = me.id OR "
      "(me.native_id <> '' AND h.parent_provider = me.provider AND h.parent_native = me.native_id))",
      first_int64, run_id);
  if (!count) return std::unexpected(count.error());
  return count->value_or(0);
}

bool retry_pending(RunRegistries& runs, int64_t run_id) { return runs.retries.contains(run_id); }

}  // namespace tv
