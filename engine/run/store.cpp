// The run store (see store.h).
#include "engine/run/store.h"

#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/sessions/state.h"
#include "engine/store/settings.h"

namespace tv {

namespace {

constexpr std::array<std::string_view, 19> kKinds = {
    run_kind::account,       run_kind::asked,          run_kind::started_with, run_kind::studio_added,
    run_kind::pays,          run_kind::ask,            run_kind::ask_about,    run_kind::auto_answer,
    run_kind::host_answer,   run_kind::allowed_once,   run_kind::session_grant, run_kind::retry_wait,
    run_kind::retry_stopped, run_kind::retry_gave_up,  run_kind::retry_not,    run_kind::retry_judged,
    run_kind::handoff_from,  run_kind::handoff_to,     run_kind::handoff_failed,
};

std::optional<std::string> optional_text(const Stmt& row, int col) {
  if (row.is_null(col)) return std::nullopt;
  return row.text(col);
}

// Runs a statement without rows under the caller's hold of the lock.
template <class... A>
Result<void> exec_one(Conn& conn, std::string_view sql, const A&... args) {
  auto changed = conn.run(sql, args...);
  if (!changed) return std::unexpected(changed.error());
  return {};
}

template <class... A>
Result<void> exec_locked(Db& db, std::string_view sql, const A&... args) {
  auto conn = db.lock();
  return exec_one(*conn, sql, args...);
}


// The value of a text member, or absent.
std::optional<std::string> text_member(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::span<const std::string_view> run_event_kinds() { return kKinds; }

std::string session_runs_condition(int param) {
  const std::string p = "?" + std::to_string(param);
  return "run_id IN (SELECT b.id FROM runs a JOIN runs b ON b.id = a.id OR (a.native_id <> '' AND "
         "b.provider = a.provider AND b.native_id = a.native_id) WHERE a.id = " +
         p + ")";
}

// ---- Writers ----

Result<int64_t> run_insert(Db& db, std::string_view provider, std::string_view native_id, std::string_view name,
                           std::string_view cwd, std::string_view mode, std::string_view cli_path) {
  auto conn = db.lock();
  auto done = exec_one(*conn,
                       "INSERT INTO runs(provider, native_id, name, cwd, mode, cli_path, state, started_at) "
                       "VALUES(?1,?2,?3,?4,?5,?6,'starting',?7)",
                       provider, native_id, text_trim(name), cwd, mode, cli_path, now_utc_text());
  if (!done) return std::unexpected(done.error());
  return conn->last_insert_rowid();
}

Result<void> run_set_ready(Db& db, int64_t run_id, uint32_t pid) {
  return exec_locked(db, "UPDATE runs SET pid=?2, state='ready' WHERE id=?1", run_id, static_cast<int64_t>(pid));
}

Result<void> run_set_state(Db& db, int64_t run_id, std::string_view state) {
  return exec_locked(db, "UPDATE runs SET state=?2 WHERE id=?1", run_id, state);
}

Result<void> run_set_ended(Db& db, int64_t run_id, std::string_view state, std::optional<int32_t> exit_code,
                           std::string_view error) {
  std::optional<int64_t> code;
  if (exit_code) code = *exit_code;
  return exec_locked(db, "UPDATE runs SET state=?2, exit_code=?3, error=?4, ended_at=?5 WHERE id=?1", run_id, state,
                     code, error, now_utc_text());
}

Result<void> run_update_identity(Db& db, int64_t run_id, std::string_view native_id, std::string_view model,
                                 std::string_view permission_mode, std::string_view cli_version) {
  auto conn = db.lock();
  // An empty value never overwrites what is known.
  auto done = exec_one(*conn,
                       "UPDATE runs SET "
                       "native_id = CASE WHEN ?2 <> '' THEN ?2 ELSE native_id END, "
                       "model = CASE WHEN ?3 <> '' THEN ?3 ELSE model END, "
                       "permission_mode = CASE WHEN ?4 <> '' THEN ?4 ELSE permission_mode END, "
                       "cli_version = CASE WHEN ?5 <> '' THEN ?5 ELSE cli_version END "
                       "WHERE id=?1",
                       run_id, native_id, model, permission_mode, cli_version);
  if (!done) return done;
  // The session the person drives from the studio is the person's own, titled by its run
  // unless the person titled it.
  return exec_one(*conn,
                  "UPDATE sessions SET automated = 0, "
                  "title_user = CASE WHEN title_user = '' THEN (SELECT name FROM runs WHERE id=?1) ELSE title_user END "
                  "WHERE provider = (SELECT provider FROM runs WHERE id=?1) AND native_id = ?2",
                  run_id, native_id);
}

Result<void> run_mark_name_made(Db& db, int64_t run_id) {
  return exec_locked(db, "UPDATE runs SET name_made=1 WHERE id=?1", run_id);
}

Result<std::optional<int64_t>> run_event_add(Db& db, int64_t run_id, std::string_view kind,
                                             std::optional<std::string_view> uuid, std::string_view body) {
  auto conn = db.lock();
  auto st = conn->query("INSERT OR IGNORE INTO run_events(run_id, ts, kind, uuid, body) VALUES(?1,?2,?3,?4,?5)",
                        run_id, now_utc_text(), kind, uuid, body);
  if (!st) return std::unexpected(st.error());
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  // No change: the unique index found this uuid in the run already.
  if (conn->changes() != 1) return std::optional<int64_t>();
  return std::optional<int64_t>(conn->last_insert_rowid());
}

Result<std::optional<int64_t>> run_event_add_json(Db& db, int64_t run_id, std::string_view kind,
                                                  std::optional<std::string_view> uuid, const Json& body) {
  return run_event_add(db, run_id, kind, uuid, json_dump(body));
}

void run_event_note(Db& db, int64_t run_id, std::string_view kind, std::optional<std::string_view> uuid,
                    const Json& body) {
  run_event_note_text(db, run_id, kind, uuid, json_dump(body));
}

void run_event_note_text(Db& db, int64_t run_id, std::string_view kind, std::optional<std::string_view> uuid,
                         std::string_view body) {
  auto added = run_event_add(db, run_id, kind, uuid, body);
  if (added) return;
  const std::string error = added.error().display();
  Json lost = Json::object();
  lost["run"] = run_id;
  lost["kind"] = std::string(kind);
  lost["error"] = error;
  if (auto kept = app_event_write(*db.lock(), "run_event_lost", lost); kept) return;
  std::fprintf(stderr, "tollivane: run %lld lost its %.*s event: %s\n", static_cast<long long>(run_id),
               static_cast<int>(kind.size()), kind.data(), error.c_str());
}

Result<bool> prompt_add(Db& db, std::string_view prompt_id, int64_t run_id, std::string_view text) {
  auto conn = db.lock();
  auto changed = conn->run(
      "INSERT OR IGNORE INTO prompts(id, run_id, text, stage, created_at, updated_at) "
      "VALUES(?1,?2,?3,'accepted',?4,?4)",
      prompt_id, run_id, text, now_utc_text());
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

Result<PromptStored> prompt_store(Db& db, std::string_view prompt_id, int64_t run_id, std::string_view text) {
  const std::string at = now_utc_text();
  auto conn = db.lock();
  return conn->transaction([&](Conn& c) -> Result<PromptStored> {
    auto found = c.one("SELECT run_id, text, stage FROM prompts WHERE id=?1", [&](const Stmt& row) {
      if (row.int64(0) != run_id || row.text(1) != text) return PromptStored::other;
      const std::string stage = row.text(2);
      return stage == "accepted" || stage == "failed" ? PromptStored::unsent : PromptStored::known;
    }, prompt_id);
    if (!found) return std::unexpected(found.error());
    if (*found) return **found;
    auto added = c.run(
        "INSERT INTO prompts(id, run_id, text, stage, created_at, updated_at) VALUES(?1,?2,?3,'accepted',?4,?4)",
        prompt_id, run_id, text, at);
    if (!added) return std::unexpected(added.error());
    return PromptStored::added;
  });
}

Result<void> attachment_link_prompt(Db& db, std::span<const std::string> attachment_ids, std::string_view prompt_id) {
  auto conn = db.lock();
  for (const auto& id : attachment_ids) {
    auto done = exec_one(*conn, "UPDATE attachments SET prompt_id=?2 WHERE id=?1", id, prompt_id);
    if (!done) return done;
  }
  return {};
}

Result<bool> session_grant_add(Db& db, int64_t run_id, std::string_view kind, std::string_view value) {
  auto identity = run_identity(db, run_id);
  if (!identity) return std::unexpected(identity.error());
  if (!*identity) return false;
  auto conn = db.lock();
  auto done = exec_one(*conn,
                       "INSERT OR IGNORE INTO session_grants(provider, native_id, kind, value, at, run_id) "
                       "VALUES(?1,?2,?3,?4,?5,?6)",
                       (*identity)->provider, (*identity)->native_id, kind, value, now_utc_text(), run_id);
  if (!done) return std::unexpected(done.error());
  return true;
}

// ---- Readers ----

AgentRun run_from_row(const Stmt& row) {
  AgentRun r;
  r.id = row.int64(0);
  r.provider = row.text(1);
  r.native_id = row.text(2);
  r.name = row.text(3);
  r.cwd = row.text(4);
  r.mode = row.text(5);
  r.cli_path = row.text(6);
  r.cli_version = row.text(7);
  r.model = row.text(8);
  r.permission_mode = row.text(9);
  r.pid = row.int64(10);
  r.state = row.text(11);
  if (!row.is_null(12)) r.exit_code = row.int64(12);
  r.error = row.text(13);
  r.started_at = row.text(14);
  r.ended_at = optional_text(row, 15);
  return r;
}

RunEvent run_event_from_row(const Stmt& row) {
  return RunEvent{row.int64(0), row.text(1), row.text(2), optional_text(row, 3), row.text(4)};
}

RunPrompt prompt_from_row(const Stmt& row) {
  return RunPrompt{row.text(0), row.int64(1), row.text(2), row.text(3), row.text(4), row.text(5), row.text(6)};
}

Result<std::optional<AgentRun>> run_get(Db& db, int64_t run_id) { return run_query_one(db, "WHERE id=?1", run_id); }

// An empty native id names no session: it would match every run that has none yet.
Result<std::optional<AgentRun>> run_by_native_id(Db& db, std::string_view native_id) {
  if (native_id.empty()) return std::optional<AgentRun>();
  return run_query_one(db, "WHERE native_id=?1 ORDER BY id DESC LIMIT 1", native_id);
}

Result<std::optional<AgentRun>> run_by_provider_native(Db& db, std::string_view provider, std::string_view native_id) {
  if (native_id.empty()) return std::optional<AgentRun>();
  return run_query_one(db, "WHERE provider=?1 AND native_id=?2 ORDER BY id DESC LIMIT 1", provider, native_id);
}

Result<std::optional<RunIdentity>> run_identity(Db& db, int64_t run_id) {
  auto conn = db.lock();
  auto row = conn->one("SELECT provider, native_id FROM runs WHERE id=?1",
                       [](const Stmt& r) { return RunIdentity{r.text(0), r.text(1)}; }, run_id);
  if (!row) return std::unexpected(row.error());
  if (*row && (**row).native_id.empty()) return std::optional<RunIdentity>();
  return row;
}

Result<std::vector<RunEvent>> run_events_select(Db& db, std::string_view sql, int64_t run_id, int64_t bound,
                                                int64_t limit) {
  auto conn = db.lock();
  return conn->rows(sql, run_event_from_row, run_id, bound, limit);
}

Result<std::vector<RunEvent>> run_events_page_visible(Db& db, int64_t run_id, int64_t after_id) {
  return run_events_select(db,
                           "SELECT id, ts, kind, uuid, body FROM run_events WHERE run_id=?1 AND id>?2 AND kind NOT IN "
                           "('codex','grok') ORDER BY id LIMIT ?3",
                           run_id, after_id, 500);
}

Result<std::optional<LastEvent>> run_last_event(Conn& conn, int64_t run_id, std::string_view kind) {
  auto row = conn.one("SELECT body, ts FROM run_events WHERE run_id=?1 AND kind=?2 ORDER BY id DESC LIMIT 1",
                      [](const Stmt& r) { return std::pair{r.text(0), r.text(1)}; }, run_id, kind);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<LastEvent>();
  auto body = json_parse((**row).first);
  if (!body) return std::optional<LastEvent>();
  return std::optional<LastEvent>(LastEvent{SharedJson(std::move(*body)), std::move((**row).second)});
}

Result<bool> run_event_seen(Db& db, int64_t run_id, std::string_view kind, std::string_view uuid) {
  auto conn = db.lock();
  auto row = conn->one("SELECT id FROM run_events WHERE kind=?2 AND uuid=?3 AND " + session_runs_condition(1) + " LIMIT 1",
                       first_int64, run_id, kind, uuid);
  if (!row) return std::unexpected(row.error());
  return row->has_value();
}

namespace {

// The run's prompts (?1) that the condition keeps, its parameters from ?2 on, in the order
// of storing within one time.
template <class... A>
Result<std::vector<RunPrompt>> prompts_of_run_where(Db& db, int64_t run_id, std::string_view condition,
                                                    const A&... args) {
  std::string sql = "SELECT id, run_id, text, stage, note, created_at, updated_at FROM prompts WHERE run_id=?1 ";
  if (!condition.empty()) sql.append("AND ").append(condition).append(" ");
  sql.append("ORDER BY created_at, rowid");
  auto conn = db.lock();
  return conn->rows(sql, prompt_from_row, run_id, args...);
}

}  // namespace

Result<std::vector<RunPrompt>> prompts_of_run(Db& db, int64_t run_id) { return prompts_of_run_where(db, run_id, ""); }

Result<std::vector<RunPrompt>> prompts_of_run_since(Db& db, int64_t run_id, std::string_view since,
                                                    std::span<const std::string> named) {
  Json ids = Json::array();
  for (const auto& id : named) ids.push_back(id);
  return prompts_of_run_where(
      db, run_id, "(stage<>'confirmed' OR (?2<>'' AND updated_at>=?2) OR id IN (SELECT value FROM json_each(?3)))",
      since, json_dump(ids));
}

Result<std::vector<SessionGrant>> session_grants_of_run(Db& db, int64_t run_id) {
  auto identity = run_identity(db, run_id);
  if (!identity) return std::unexpected(identity.error());
  if (!*identity) return std::vector<SessionGrant>();
  auto conn = db.lock();
  return conn->rows(
      "SELECT kind, value, at FROM session_grants WHERE provider=?1 AND native_id=?2 ORDER BY at, kind, value",
      [](const Stmt& row) { return SessionGrant{row.text(0), row.text(1), row.text(2)}; }, (*identity)->provider,
      (*identity)->native_id);
}

Result<bool> session_grant_has(Db& db, int64_t run_id) {
  auto identity = run_identity(db, run_id);
  if (!identity) return std::unexpected(identity.error());
  if (!*identity) return false;
  auto conn = db.lock();
  auto row = conn->one(
      "SELECT 1 FROM session_grants WHERE provider=?1 AND native_id=?2 AND kind='read_outside' AND value='' LIMIT 1",
      first_int64, (*identity)->provider, (*identity)->native_id);
  if (!row) return std::unexpected(row.error());
  return row->has_value();
}

namespace {

// The effort and where it came from, read under one hold of the lock.
Result<std::pair<Json, Json>> effort_of(Conn& conn, const AgentRun& run) {
  using Pair = std::pair<Json, Json>;
  auto set = run_last_event(conn, run.id, run_kind::model_set);
  if (!set) return std::unexpected(set.error());
  if (*set) {
    auto effort = text_member((*set)->body.get(), "effort");
    return Pair(effort ? Json(*effort) : Json(nullptr), Json("run"));
  }

  const std::string session_id = run.provider + ":" + run.native_id;
  std::optional<std::string> session_effort;
  if (!run.native_id.empty()) {
    auto row = conn.one("SELECT effort FROM sessions WHERE id=?1", first_text, session_id);
    if (!row) return std::unexpected(row.error());
    if (*row && !(**row).empty()) session_effort = std::move(**row);
  }

  auto asked = run_last_event(conn, run.id, run_kind::asked);
  if (!asked) return std::unexpected(asked.error());
  if (!*asked) {
    asked = run_last_event(conn, run.id, run_kind::started_with);
    if (!asked) return std::unexpected(asked.error());
  }
  std::optional<std::string> asked_effort;
  if (*asked) asked_effort = text_member((*asked)->body.get(), "effort");
  if (asked_effort && asked_effort->empty()) asked_effort.reset();

  if (!asked_effort) {
    if (session_effort) return Pair(Json(*session_effort), Json("transcript"));
    return Pair(Json(nullptr), Json(nullptr));
  }
  if (!session_effort) return Pair(Json(*asked_effort), Json("asked"));
  if (ascii_iequal(*session_effort, *asked_effort)) return Pair(Json(*session_effort), Json("transcript"));

  // They differ: the transcript tells the truth once it holds calls made after the ask.
  auto row = conn.one("SELECT max(at_ms) FROM usage_rows WHERE session_id=?1 AND agent_id=''", first_int64_or_none,
                      session_id);
  if (!row) return std::unexpected(row.error());
  const std::optional<int64_t> newest = row->value_or(std::nullopt);
  auto asked_ms = rfc3339_to_ms((*asked)->ts);
  if (newest && asked_ms && *newest >= *asked_ms) return Pair(Json(*session_effort), Json("transcript"));
  return Pair(Json(*asked_effort), Json("asked"));
}

}  // namespace

Result<Json> session_model_effort(Db& db, const AgentRun& run) {
  Json out = Json::object();
  out["model"] = run.model;
  {
    auto conn = db.lock();
    auto effort = effort_of(*conn, run);
    if (!effort) return std::unexpected(effort.error());
    out["effort"] = std::move(effort->first);
    out["effort_from"] = std::move(effort->second);
  }
  if (run.provider != "codex") return out;

  auto conn = db.lock();
  auto row = conn->one(
      "SELECT body FROM run_events WHERE run_id=?1 AND kind IN ('speed_set','speed_asked','started_with') "
      "ORDER BY (kind='started_with'), id DESC LIMIT 1",
      first_text, run.id);
  if (!row) return std::unexpected(row.error());
  Json speed = nullptr;
  if (*row) {
    auto body = json_parse(**row);
    if (body && body->is_object() && body->contains("speed")) speed = (*body)["speed"];
  }
  out["speed"] = std::move(speed);
  return out;
}

std::vector<std::string> prompt_ids_of_events(std::span<const RunEvent> events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.kind == run_kind::prompt) {
      if (e.uuid) out.push_back(*e.uuid);
    } else if (e.kind == run_kind::cleared) {
      auto body = json_parse(e.body);
      if (!body) continue;
      if (auto id = text_member(*body, "prompt")) out.push_back(std::move(*id));
    }
  }
  return out;
}

// ---- JSON forms ----

Json run_to_json(const AgentRun& run) {
  Json o = Json::object();
  o["id"] = run.id;
  o["provider"] = run.provider;
  o["native_id"] = run.native_id;
  o["name"] = run.name;
  o["cwd"] = run.cwd;
  o["mode"] = run.mode;
  o["cli_path"] = run.cli_path;
  o["cli_version"] = run.cli_version;
  o["model"] = run.model;
  o["permission_mode"] = run.permission_mode;
  o["pid"] = run.pid;
  o["state"] = run.state;
  o["exit_code"] = run.exit_code ? Json(*run.exit_code) : Json(nullptr);
  o["error"] = run.error;
  o["started_at"] = run.started_at;
  o["ended_at"] = run.ended_at ? Json(*run.ended_at) : Json(nullptr);
  return o;
}

Json run_events_to_json(std::span<const RunEvent> events) {
  Json a = Json::array();
  for (const auto& e : events) {
    Json o = Json::object();
    o["id"] = e.id;
    o["ts"] = e.ts;
    o["kind"] = e.kind;
    o["uuid"] = e.uuid ? Json(*e.uuid) : Json(nullptr);
    o["body"] = e.body;
    a.push_back(std::move(o));
  }
  return a;
}

Json prompt_to_json(const RunPrompt& p) {
  Json o = Json::object();
  o["id"] = p.id;
  o["run_id"] = p.run_id;
  o["text"] = p.text;
  o["stage"] = p.stage;
  o["note"] = p.note;
  o["created_at"] = p.created_at;
  o["updated_at"] = p.updated_at;
  return o;
}

Json session_grants_to_json(std::span<const SessionGrant> grants) {
  Json a = Json::array();
  for (const auto& g : grants) {
    Json o = Json::object();
    o["kind"] = g.kind;
    o["value"] = g.value;
    o["at"] = g.at;
    a.push_back(std::move(o));
  }
  return a;
}

// ---- Run errors as answers ----

Json run_error_reply(const Refused& error) {
  try {
    return refused_to_json(error);
  } catch (const std::exception&) {
    return Json(refused_text(error));
  }
}

Json run_error_reply_text(const Error& error) { return run_error_reply(Refused::storage(error.display())); }

}  // namespace tv
