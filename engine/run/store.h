// The run store: every run of an agent program, every event of a run, every prompt sent to
// a run and every permission granted for the rest of a session is a row of the engine
// database (tables runs, run_events, prompts, session_grants). There is no central writer:
// the program starts, the drivers' reader threads and the run-control commands call these
// operations directly, and each operation takes the database lock only for its own
// statements (never across a call into another operation, so the lock need not be
// re-entrant). Times written here are UTC texts such as 2026-03-05T09:30:00.250Z, whose
// text order is their time order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/link/lines.h"
#include "engine/store/db.h"

namespace tv {

/// One `runs` row (`name_made` is not part of it).
struct AgentRun {
  int64_t id = 0;
  std::string provider;
  std::string native_id;
  std::string name;
  std::string cwd;
  std::string mode;
  std::string cli_path;
  std::string cli_version;
  std::string model;
  std::string permission_mode;
  int64_t pid = 0;
  std::string state;
  std::optional<int64_t> exit_code;
  std::string error;
  std::string started_at;
  std::optional<std::string> ended_at;
};

/// One `run_events` row; `body` is JSON text.
struct RunEvent {
  int64_t id = 0;
  std::string ts;
  std::string kind;
  std::optional<std::string> uuid;
  std::string body;
};

/// One `prompts` row.
struct RunPrompt {
  std::string id;
  int64_t run_id = 0;
  std::string text;
  std::string stage;
  std::string note;
  std::string created_at;
  std::string updated_at;
};

/// A permission granted for the rest of a session, as the studio reads it.
struct SessionGrant {
  std::string kind;
  std::string value;
  std::string at;
};

/// The program and the program's own session id of a run.
struct RunIdentity {
  std::string provider;
  std::string native_id;
};

/// The newest event of a kind: its body read as JSON, and its time.
struct LastEvent {
  SharedJson body;
  std::string ts;
};

// ---- Event kinds ----

/// The kind words of run events. The first group is written by the run starts and the run
/// control; the second is written by the drivers and read by the store itself.
namespace run_kind {
inline constexpr std::string_view account = "account";
inline constexpr std::string_view asked = "asked";
inline constexpr std::string_view started_with = "started_with";
inline constexpr std::string_view studio_added = "studio_added";
inline constexpr std::string_view pays = "pays";
inline constexpr std::string_view ask = "ask";
inline constexpr std::string_view ask_about = "ask_about";
inline constexpr std::string_view auto_answer = "auto_answer";
inline constexpr std::string_view host_answer = "host_answer";
inline constexpr std::string_view allowed_once = "allowed_once";
inline constexpr std::string_view session_grant = "session_grant";
inline constexpr std::string_view retry_wait = "retry_wait";
inline constexpr std::string_view retry_stopped = "retry_stopped";
inline constexpr std::string_view retry_gave_up = "retry_gave_up";
inline constexpr std::string_view retry_not = "retry_not";
inline constexpr std::string_view retry_judged = "retry_judged";
inline constexpr std::string_view handoff_from = "handoff_from";
inline constexpr std::string_view handoff_to = "handoff_to";
inline constexpr std::string_view handoff_failed = "handoff_failed";
inline constexpr std::string_view stop_after_asked = "stop_after_asked";
inline constexpr std::string_view handoff_asked = "handoff_asked";
inline constexpr std::string_view stop_asked = "stop_asked";
inline constexpr std::string_view model_asked = "model_asked";
inline constexpr std::string_view speed_asked = "speed_asked";
/// A queued prompt that could not be sent and went back into the queue.
inline constexpr std::string_view queue_send_failed = "queue_send_failed";

inline constexpr std::string_view prompt = "prompt";
inline constexpr std::string_view cleared = "cleared";
inline constexpr std::string_view model_set = "model_set";
inline constexpr std::string_view speed_set = "speed_set";
inline constexpr std::string_view turn_end = "turn_end";
/// Raw messages of those programs, left out of the studio's event pages.
inline constexpr std::string_view codex = "codex";
inline constexpr std::string_view grok = "grok";
}  // namespace run_kind

/// The kinds written by the run starts and the run control, in the order of their table.
std::span<const std::string_view> run_event_kinds();

// ---- SQL pieces ----

/// The condition "run_id is one of the runs of the session of the run bound to ?N": the run
/// itself and, when its native id is not empty, every run of the same program and native id.
std::string session_runs_condition(int param);

/// The column list that `run_from_row` reads, in its order.
inline constexpr std::string_view kRunColumns =
    "id, provider, native_id, name, cwd, mode, cli_path, cli_version, model, permission_mode, pid, "
    "state, exit_code, error, started_at, ended_at";

// ---- Writers ----

/// Inserts a run in state `starting`, its name trimmed of Unicode white space; the new id.
Result<int64_t> run_insert(Db& db, std::string_view provider, std::string_view native_id, std::string_view name,
                           std::string_view cwd, std::string_view mode, std::string_view cli_path);
/// Sets the process id and state `ready` in one statement.
Result<void> run_set_ready(Db& db, int64_t run_id, uint32_t pid);
/// Sets the state word.
Result<void> run_set_state(Db& db, int64_t run_id, std::string_view state);
/// Sets state, exit code (NULL when absent), error and `ended_at` now in one statement.
Result<void> run_set_ended(Db& db, int64_t run_id, std::string_view state, std::optional<int32_t> exit_code,
                           std::string_view error);
/// Fills what the program reported: each non-empty value replaces its column, an empty one
/// keeps it; then the session of that program and native id counts as the person's own
/// (`automated` 0) and takes the run's name as its title when the person gave it none.
/// Stops at the first failing statement (the run's row may already be updated).
Result<void> run_update_identity(Db& db, int64_t run_id, std::string_view native_id, std::string_view model,
                                 std::string_view permission_mode, std::string_view cli_version);
/// Marks the run's name as made by the system.
Result<void> run_mark_name_made(Db& db, int64_t run_id);
/// Adds an event with the time now; the body is JSON text. The new event's id, or absent
/// when the run already holds an event with this uuid (an event without a uuid is always
/// written).
Result<std::optional<int64_t>> run_event_add(Db& db, int64_t run_id, std::string_view kind,
                                             std::optional<std::string_view> uuid, std::string_view body);
/// The same with the body as a JSON value.
Result<std::optional<int64_t>> run_event_add_json(Db& db, int64_t run_id, std::string_view kind,
                                                  std::optional<std::string_view> uuid, const Json& body);
/// The same for an event nothing waits on: a failure to write it is put into the program's
/// journal (`app_events`, kind "run_event_lost", with the run, the event's kind and the
/// error), and onto standard error when the journal cannot take it either.
void run_event_note(Db& db, int64_t run_id, std::string_view kind, std::optional<std::string_view> uuid,
                    const Json& body);
/// The same with the body as JSON text (a program's line kept as it came). Not an overload:
/// a text would also convert to a JSON string.
void run_event_note_text(Db& db, int64_t run_id, std::string_view kind, std::optional<std::string_view> uuid,
                         std::string_view body);
/// Stores a prompt in stage `accepted`; false (and nothing changed) when the id exists.
Result<bool> prompt_add(Db& db, std::string_view prompt_id, int64_t run_id, std::string_view text);

/// What storing a prompt under a caller's id found.
enum class PromptStored {
  added,       // new: stored in stage `accepted`
  unsent,      // the same prompt was stored before and never written (`accepted` or `failed`)
  known,       // the same prompt is stored and was written already
  other,       // the id belongs to another prompt (another text or another run)
};
/// Stores the prompt, or tells what the id holds already; one transaction.
Result<PromptStored> prompt_store(Db& db, std::string_view prompt_id, int64_t run_id, std::string_view text);
/// Links each attachment to the prompt, in order, under one hold of the lock; stops at the
/// first failing statement, the ones before it staying linked.
Result<void> attachment_link_prompt(Db& db, std::span<const std::string> attachment_ids, std::string_view prompt_id);
/// Grants `kind`/`value` for the rest of the run's session. False (nothing written) when the
/// run has no session id yet; true when the grant is stored or was there already.
Result<bool> session_grant_add(Db& db, int64_t run_id, std::string_view kind, std::string_view value);

// ---- Readers ----

/// Maps one row selected with `kRunColumns`.
AgentRun run_from_row(const Stmt& row);
/// Maps one row with the columns id, ts, kind, uuid, body.
RunEvent run_event_from_row(const Stmt& row);
/// Maps one row with the columns id, run_id, text, stage, note, created_at, updated_at.
RunPrompt prompt_from_row(const Stmt& row);

/// The first run of "SELECT <kRunColumns> FROM runs " + tail, or absent.
template <class... A>
Result<std::optional<AgentRun>> run_query_one(Db& db, std::string_view tail, const A&... args) {
  std::string sql = "SELECT ";
  sql.append(kRunColumns).append(" FROM runs ").append(tail);
  auto conn = db.lock();
  return conn->one(sql, run_from_row, args...);
}

Result<std::optional<AgentRun>> run_get(Db& db, int64_t run_id);
/// The newest run with this native id, of any program.
Result<std::optional<AgentRun>> run_by_native_id(Db& db, std::string_view native_id);
/// The newest run of this program with this native id.
Result<std::optional<AgentRun>> run_by_provider_native(Db& db, std::string_view provider, std::string_view native_id);
/// The run's program and native id; absent when there is no run or its native id is empty.
Result<std::optional<RunIdentity>> run_identity(Db& db, int64_t run_id);
/// The events a query picks with the run id, a bound and a limit as ?1, ?2 and ?3; the
/// query selects id, ts, kind, uuid, body.
Result<std::vector<RunEvent>> run_events_select(Db& db, std::string_view sql, int64_t run_id, int64_t bound,
                                                int64_t limit);
/// At most 500 events after the id, ascending, without the raw `codex` and `grok` kinds.
Result<std::vector<RunEvent>> run_events_page_visible(Db& db, int64_t run_id, int64_t after_id);
/// The newest event of the kind with its body parsed; absent when none or the body is not
/// JSON. Runs under the caller's hold of the lock.
Result<std::optional<LastEvent>> run_last_event(Conn& conn, int64_t run_id, std::string_view kind);
/// True when any run of the run's session holds an event of this kind and uuid.
Result<bool> run_event_seen(Db& db, int64_t run_id, std::string_view kind, std::string_view uuid);
/// The run's prompts by `created_at`, then order of storing.
Result<std::vector<RunPrompt>> prompts_of_run(Db& db, int64_t run_id);
/// The same cut to what a feed page must show again: the prompts not yet confirmed, those
/// changed at or after `since` (no such bound when it is empty), and the named ones.
Result<std::vector<RunPrompt>> prompts_of_run_since(Db& db, int64_t run_id, std::string_view since,
                                                    std::span<const std::string> named);
/// The grants of the run's session by `at`, `kind`, `value`; empty without a session id.
Result<std::vector<SessionGrant>> session_grants_of_run(Db& db, int64_t run_id);
/// True when the run's session holds the `read_outside` grant with the empty value.
Result<bool> session_grant_has(Db& db, int64_t run_id);
/// {"model", "effort", "effort_from"[, "speed" for Codex]}: what the run's session works
/// with, the effort taken from the run's own change, what was asked, or the transcript.
Result<Json> session_model_effort(Db& db, const AgentRun& run);
/// The prompt ids a page of events names: the uuid of each `prompt` event, the `prompt`
/// text of each `cleared` event's body, in the events' order.
std::vector<std::string> prompt_ids_of_events(std::span<const RunEvent> events);

// ---- JSON forms ----

/// The sixteen keys of `AgentRun` in order; absent values as null.
Json run_to_json(const AgentRun& run);
/// An array of {id, ts, kind, uuid, body}; the body stays a JSON string.
Json run_events_to_json(std::span<const RunEvent> events);
Json prompt_to_json(const RunPrompt& prompt);
/// An array of {kind, value, at}.
Json session_grants_to_json(std::span<const SessionGrant> grants);

// ---- Run errors as answers ----

/// The refusal object of a run error (`code` and the kind's fields).
Json run_error_reply(const Refused& error);
/// Any other failure as the run error `storage` carrying its text.
Json run_error_reply_text(const Error& error);

}  // namespace tv
