// Live runs: the one interface (LiveRun) that each agent program's live run implements
// (agents/<program>/live.h), the registry table that holds them (RunRegistries,
// run/registries.h), the lookups every run operation uses to reach a live run, and the run
// status that the studio and the phones show. Also the host's run services on live runs
// (pending retries) and the change of a live run's model, effort or speed.
//
// Locks: the registry's table lock is held only for a lookup or a scan, never across a call
// into a handle, a database query or the measuring of a job; it is let go before the run's
// order (LiveRun::in_order) is entered and before a handle's own locks are taken.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/link/lines.h"
#include "engine/proc/feed.h"
#include "engine/proc/window.h"
#include "engine/run/brief.h"
#include "engine/run/env.h"
#include "engine/run/record.h"
#include "engine/run/sequence.h"
#include "engine/run/spend_holds.h"
#include "engine/run/start.h"
#include "engine/run/store.h"
#include "platform/process.h"

namespace tv {

class Db;
struct RunRegistries;

// ---- Parts of the handles ----

/// A usage limit the driver met: the reset time when it is known.
struct UsageLimit {
  std::optional<int64_t> resets_at;
};

/// Model, effort and speed of a run; each absent when not chosen.
struct ModelChoice {
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> speed;
  bool empty() const { return !model && !effort && !speed; }
};

/// Where a handed-on session goes: its program, model and effort, each unset when absent.
struct HandTo {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  bool operator==(const HandTo&) const = default;
};

/// A live run's settings: those it started with and those changed since, under one lock.
struct RunSettings {
  std::mutex lock;
  ModelChoice start;    // guarded by lock
  ModelChoice changed;  // guarded by lock
};

/// The program's suggested next prompt of a run.
struct Suggestion {
  std::string id;
  std::string text;
};

/// The error of a run that was in a turn when the engine stopped.
inline constexpr std::string_view kStoppedByEngine = "the engine stopped while the session was working";

// ---- The one interface of a live run ----
struct EngineContext;
struct PromptFile;
struct RunStatus;

/// What a live run's turn is doing, as the run floor's steps read it.
struct TurnState {
  bool turn = false;             // a turn of the program runs
  bool busy = false;             // the program is producing output
  bool prompts_waiting = false;  // prompts written that the program has not taken up yet
  bool working = false;          // the run is not ready for a prompt (working or waiting for the person)
  bool retry_stopped = false;    // no retry and no suggestion for this run
};

/// One live run of an agent program. Every program's live run (agents/<program>/live.h)
/// implements it; the registries hold one table of it, and the run floor keeps the steps
/// every program shares (the turn claim, the prompt's storing, the attachments, the queue)
/// and calls these for the rest. A method that fails says why with a refusal.
///
/// Locks: `status_lock` guards the status members here; a handle's own locks come after it
/// only where its header says so. No method is called with a registry's lock held.
class LiveRun {
 public:
  virtual ~LiveRun() = default;

  int64_t run_id = 0;
  std::string cwd;
  // Set by the start and read-only afterwards.
  Options options;  // the start options (the account's home folder of the program in `env`)
  PermitScope scope;
  /// Model, effort and speed: those of the start and those changed since.
  RunSettings settings;

  std::mutex status_lock;
  std::string partial;                 // the reply being written; guarded by status_lock
  Weight weight;                       // guarded by status_lock
  std::optional<std::string> handoff;  // the prompt whose turn hands the session on; guarded by status_lock

  /// The program's name as runs record it ("claude", "codex", "grok").
  virtual std::string_view program_name() const = 0;
  /// Why the engine cannot drive this run (it runs in a console window), or none.
  virtual std::optional<Refused> not_driven() const { return std::nullopt; }
  /// Whether the live list of the studio shows the run.
  virtual bool listed_live() const { return false; }
  /// The program's session id; empty until known.
  virtual std::string native_id() = 0;
  /// The process id of the run's own program that keeps the session's files open; 0 for
  /// none.
  virtual uint32_t program_pid() { return 0; }
  virtual TurnState turn_state() = 0;
  /// True when a prompt claims the run's one turn (the program takes one turn at a time);
  /// false when prompts are written in the run's order while a turn may run, stored and
  /// linked by the run floor first.
  virtual bool one_turn_at_a_time() const = 0;
  /// Runs `step` as one change of the run, in order with the run's other changes.
  virtual std::expected<void, Refused> in_order(const std::function<std::expected<void, Refused>()>& step) {
    return step();
  }

  /// Sends a prompt. A run of one turn at a time claims its turn and stores the prompt
  /// itself (turn_prompt_claim); otherwise the prompt is stored and linked, `files` are its
  /// attachments converted, and this writes it. A refusal leaves the prompt failed.
  virtual std::expected<void, Refused> prompt_send(EngineContext& ctx, const std::string& prompt_id,
                                                   const std::string& text,
                                                   const std::vector<std::string>& attachments,
                                                   const std::vector<PromptFile>& files) = 0;
  /// Stops the running turn; nothing for an idle run.
  virtual std::expected<void, Refused> turn_stop(EngineContext& ctx) = 0;
  /// Stops the turn once its running step ends.
  virtual std::expected<void, Refused> turn_stop_after_step(EngineContext& ctx) = 0;
  /// Ends the program at once.
  virtual std::expected<void, Refused> stop_now(EngineContext& ctx) = 0;
  /// Puts the program in a permission mode (`mode` is the program's word for it; `wanted`
  /// the studio's); refused `not_changed` with `used` when the program keeps its own.
  virtual std::expected<Json, Refused> permission_mode_set(EngineContext& ctx, const std::string& wanted,
                                                           const std::string& mode, const Json& used) = 0;
  /// Changes model and effort now; `busy` while a turn runs.
  virtual std::expected<Json, Refused> model_change(EngineContext& ctx, const std::optional<std::string>& model,
                                                    const std::optional<std::string>& effort) = 0;
  /// Changes the speed now; `busy` while a turn runs.
  virtual std::expected<Json, Refused> speed_change(EngineContext& ctx, const std::string& speed) = 0;
  /// Whether a request put to the person waits for an answer.
  virtual bool request_waits(std::string_view request_id) = 0;
  /// Whether an answer may bring a grant for the session or a rule with it.
  virtual bool answers_grant() const { return false; }
  /// Writes the person's answer to a request and records it; in the run's order when the
  /// program has one (the caller enters it).
  virtual std::expected<void, Refused> answer_write(EngineContext& ctx, std::string_view request_id,
                                                    const Json& answer) = 0;
  /// Sets whether the run goes on by itself once its usage limit resets, `margin_s` after
  /// the reset; whether it will, or none when no limit of the run is known.
  virtual std::optional<bool> continue_after_limit(bool, int64_t) { return std::nullopt; }
  /// Goes on after the run's usage limit reset: forgets the limit and sends the continue
  /// prompt. Nothing for a program whose limits the engine does not follow.
  virtual void usage_limit_continue(EngineContext&) {}
  /// The program's own reading of its context usage (its answer, as the program gives it),
  /// asked while it does nothing else; none when it is busy or cannot tell.
  virtual std::optional<Json> context_usage_ask();
  /// Fills the live part of the run's status.
  virtual void status_read(RunRegistries& runs, int64_t now_ms, RunStatus& status) = 0;
  /// The options a retry starts a new run with.
  virtual Options retry_options() = 0;
  /// Offers the run's queue: its first entry goes when the run is idle.
  virtual void queue_offer(EngineContext& ctx) = 0;
  /// Ends the run between turns: the program finishes and the run leaves the registries.
  virtual void end(RunRegistries& runs) = 0;
  /// Ends the run as the engine stops.
  virtual void engine_stop(RunRegistries& runs) = 0;
};

/// A live run of a program that takes one turn at a time: a prompt claims the turn
/// (turn_prompt_claim, run/prompt.h) and the turn's end gives it back.
class TurnRun : public LiveRun {
 public:
  /// A turn runs: claimed at the entry of a prompt, released by the turn's end step or by
  /// the send's own failure.
  std::atomic<bool> turn{false};
  std::optional<std::string> session_id;  // the program's session id, the run's native id; guarded by status_lock

  std::string native_id() override;
  TurnState turn_state() override;
  bool one_turn_at_a_time() const override { return true; }
  bool request_waits(std::string_view) override { return false; }
};

/// A pending retry of a run after a failed or limited turn, kept in the registries' retry
/// table (`RunRegistries::retries`); every member is read and changed under that table's
/// lock. The status shows part of it (retry_view_get); the cap it shows is read from the
/// settings at that moment.
struct RetryState {
  Options options;         // the options a resume starts the new run with
  std::string tool;        // "claude", "codex" or "grok"
  std::string folder;      // the run's working folder
  std::string session_id;  // the program's session id (the run's native id)
  std::string rule;        // the failure rule that matched
  std::string text;        // the failure text as the driver gave it
  /// Absent while no continue is under way; empty while the tick works on the state; the
  /// prompt id once the continue text was handed to the run.
  std::optional<std::string> pending;
  int64_t at_s = 0;        // when it is tried (Unix seconds)
  int64_t event_mark = 0;  // the run's highest event id when the continue was sent
  uint32_t tries = 0;      // failures in a row without progress
  uint32_t total = 0;      // failures since the state was first made
  uint32_t overloads = 0;  // overload failures in a row
  bool judging = false;    // a model is judging whether the failure is worth a retry
  bool switched = false;   // the model was switched (or a switch was tried) already
  RetryKind kind = RetryKind::unknown;
};

// ---- What the drivers lend the run operations ----

/// Writes a prompt to a live run (stores it, links its attachments, marks the run working).
using PromptSender = std::function<std::expected<void, Refused>(
    int64_t run_id, const std::string& prompt_id, const std::string& text, const std::vector<std::string>& attachments)>;
/// Changes the model and effort of a live run now; `busy` while a turn runs.
using ModelChanger = std::function<std::expected<SharedJson, Refused>(
    int64_t run_id, const std::optional<std::string>& model, const std::optional<std::string>& effort)>;
/// Changes the speed of a live run now; `busy` while a turn runs.
using SpeedChanger = std::function<std::expected<SharedJson, Refused>(int64_t run_id, const std::string& speed)>;

/// The driver operations the run services call; each empty until the drivers set it.
struct RunDrivers {
  PromptSender send_prompt;
  /// Offers the queue of a live run of one turn at a time (LiveRun::queue_offer).
  std::function<void(int64_t run_id)> queue_offer;
  ModelChanger model_change;
  SpeedChanger speed_change;
};

// ---- Registering and finding ----

/// Puts (replaces) the run's live handle under the run id, which becomes its `run_id`.
void live_run_add(RunRegistries& runs, int64_t run_id, std::shared_ptr<LiveRun> handle);
/// Takes the run out of the registries; the handle, or null when it was not there.
std::shared_ptr<LiveRun> live_run_remove(RunRegistries& runs, int64_t run_id);
/// The run's handle, a run in a console window too; null when it is not live.
std::shared_ptr<LiveRun> live_run_find(RunRegistries& runs, int64_t run_id);
/// The run's handle to drive it: refused `in_window` for a run in a console window, else
/// `run_gone` when it is not live.
std::expected<std::shared_ptr<LiveRun>, Refused> live_run_get(RunRegistries& runs, int64_t run_id);
/// The ids of the live runs that `pick` takes, ascending; the table's lock is let go first.
std::vector<int64_t> live_run_ids_where(RunRegistries& runs, const std::function<bool(LiveRun&)>& pick);
/// A copy of every live handle, by ascending run id.
std::vector<std::shared_ptr<LiveRun>> live_runs_all(RunRegistries& runs);
/// Marks the registries as stopping and stops every live session, the programs in console
/// windows first. Failures are ignored.
void live_runs_stop_all(RunRegistries& runs);
/// The live run of a program session; absent for an empty id.
std::optional<int64_t> live_run_by_native_id(RunRegistries& runs, std::string_view session_id);

/// The start settings with model, effort and speed replaced by those changed since.
ModelChoice run_effective_settings(RunSettings& settings);
/// `start` with model, effort and speed replaced by the effective ones (for a driver's
/// own options record with those three optional members).
template <class Options>
Options options_with_settings(Options start, RunSettings& settings) {
  auto now = run_effective_settings(settings);
  start.model = now.model;
  start.effort = now.effort;
  start.speed = now.speed;
  return start;
}

// ---- Suggestions and retries ----

/// A copy of the suggestion kept for the run, if any.
std::optional<Suggestion> prompt_suggestion_get(RunRegistries& runs, int64_t run_id);
/// The same (the older name).
inline std::optional<Suggestion> run_suggestion_get(RunRegistries& runs, int64_t run_id) {
  return prompt_suggestion_get(runs, run_id);
}
/// Forgets the suggestion kept for the run, if any. Called when a prompt is sent or queued
/// for the run, when its retry is closed, and by the drivers.
void prompt_suggestion_forget(RunRegistries& runs, int64_t run_id);
/// The run's pending retry as the status shows it: its text on one line of at most 400
/// characters, `cap` from the setting `retry.cap` (retry_cap; 10 without a database) and
/// `total_cap` three times that. Absent when the run has no retry state.
std::optional<RetryView> retry_view_get(RunRegistries& runs, int64_t run_id);

// ---- Run status ----

struct Thinking {
  int64_t ms = 0;
  int64_t tokens = 0;
};

/// The status of one run at the moment of asking.
struct RunStatus {
  AgentRun run;
  bool alive = false;
  std::string partial;
  std::optional<Thinking> thinking;
  int64_t quiet_secs = 0;
  int64_t programs = 0;
  std::optional<float> cpu;  // percent of one processor
  std::vector<std::string> background;
  std::optional<std::string> busy_tool;
  bool limited = false;
  std::optional<int64_t> resets_at;
  std::optional<int64_t> continue_at;
  Weight weight;  // all absent for a run that is not live
  std::optional<Suggestion> suggestion;
  std::optional<RetryView> retry;
};

/// A tool marked busy is shown for this long.
inline constexpr int64_t kBusyToolShownMs = 65000;

/// The run's status at `now_ms`; absent when no run has the id; refused `storage` when the
/// database cannot be read.
std::expected<std::optional<RunStatus>, Refused> run_alive_check(RunRegistries& runs, int64_t run_id, int64_t now_ms);
std::expected<std::optional<RunStatus>, Refused> run_alive_check(RunRegistries& runs, int64_t run_id);
/// The status of every run the live list shows (LiveRun::listed_live), ascending by id; runs whose status
/// cannot be built are left out.
std::vector<RunStatus> runs_alive_check(RunRegistries& runs, int64_t now_ms);

Json run_status_json(const RunStatus& status);
Json runs_status_json(std::span<const RunStatus> statuses);

/// The answer of `feed`: the status and, of the session's newest run, the events after an
/// id, the prompts and the prompts' attachments.
struct RunPage {
  RunStatus view;
  std::vector<RunEvent> events;
  std::vector<RunPrompt> prompts;
  std::vector<SharedJson> attachments;
};

/// The page of the run (or of the newest run of its session); absent when no run has the
/// id; refused `storage` with the database's text.
std::expected<std::optional<RunPage>, Refused> run_page(RunRegistries& runs, int64_t run_id, int64_t after_id,
                                                        int64_t now_ms);
Json run_page_json(const RunPage& page);

/// The attachments of a prompt ("SELECT * ... ORDER BY created_at, rowid"), each row as an
/// object of its columns.
Result<std::vector<SharedJson>> prompt_attachments_rows(Db& db, std::string_view prompt_id);
/// One attachment row by id as an object of its columns; absent when none has the id.
Result<std::optional<SharedJson>> attachment_row_get(Db& db, std::string_view id);

// ---- Changing a live run ----

/// Changes model and effort now, or, while a turn runs, asks for them at the next turn.
std::expected<Json, Refused> run_change_model(RunRegistries& runs, int64_t run_id,
                                              const std::optional<std::string>& model,
                                              const std::optional<std::string>& effort);
/// The same for the speed.
std::expected<Json, Refused> run_change_speed(RunRegistries& runs, int64_t run_id, const std::string& speed);
/// Keeps the wish for the run's next turn (merged with one already waiting), records
/// `model_asked` or `speed_asked`, and answers {model, effort, speed, next_turn: true}.
Json run_change_asked_event(RunRegistries& runs, int64_t run_id, const ModelChoice& wish);
/// Records `model_not_taken` {asked, used, reason}: for a `not_changed` refusal the
/// settings it carries and its reason, else null and the refusal's whole text.
void run_change_not_taken_event(RunRegistries& runs, int64_t run_id, Json asked, const Refused& refusal);
/// The change waiting for the run's next turn, if any.
std::optional<ModelChoice> run_next_turn_change(RunRegistries& runs, int64_t run_id);
/// Applies the change that waited for the turn to end (taking it out of the table); a run
/// busy again keeps it for its next turn. Nothing when none waits.
void run_change_pending_apply(RunRegistries& runs, int64_t run_id);
/// Whether a change waits for the run's turn to end.
bool run_wish_waiting(RunRegistries& runs, int64_t run_id);

// ---- Host commands on live runs ----

/// True when the value under the key is a text that is not blank after trimming.
bool arg_has_text(const Json& args, std::string_view key);
/// An integer argument; a fraction, a missing value, any other kind or an unsigned value
/// beyond the signed range counts as 0.
int64_t arg_run_id(const Json& args, std::string_view key);
/// The run error `bad_request` with the value's text (a string's characters, else JSON).
Refused bad_request_from_value(const Json& value);
/// {"run": id, "name": name}
Json session_move_answer_json(int64_t run_id, std::string_view name);

/// Answers `view`, `feed`, `live`, `running` and `run_model`; absent for any other name.
std::optional<std::expected<Json, Refused>> live_runs_command(RunRegistries& runs, std::string_view op,
                                                             const Json& args);

// ---- The host's run services ----

/// The number of helpers that wait for the run (a waiting helper keeps its session alive);
/// the database's error.
Result<int64_t> helpers_waiting_count(Db& db, int64_t run_id);
/// Whether a retry is pending for the run.
bool retry_pending(RunRegistries& runs, int64_t run_id);

}  // namespace tv
