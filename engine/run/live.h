// Live runs: the handles that the drivers of the agent programs keep for each run whose
// program is still going, the registries that hold them (RunRegistries, host/state.h), the
// lookups every run operation uses to reach a live run, and the run status that the studio
// and the phones show. Also the host's run services on live runs (ending idle Codex and
// Grok runs, pending retries) and the change of a live run's model, effort or speed.
//
// Locks: a registry's mutex is held only for a lookup or a scan, never across a call into
// a driver, a database query or the measuring of a job; it is let go before the run's
// sequence (`ClaudeLive::order`, run/sequence.h) is entered and before a handle's own
// locks are taken. In a ClaudeLive handle the turn-state lock comes before the status
// lock; the program's input is a queue (`ProgramFeed`) that never waits for the program.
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

#include "engine/agents/claude/tools.h"
#include "engine/agents/claude/usage_compact.h"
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

// ---- Handles ----

/// A live Claude Code run of the stream protocol.
/// A prompt written to a Claude Code program, until the program is seen to take it.
struct SentPrompt {
  std::string id;
  std::string session_id;  // the program's session id when it was written; empty: none yet
  /// The lengths of the program's session files when it was written, by path.
  std::map<std::string, int64_t> file_lengths;
  int64_t count = 0;       // the prompts written so far, this one included
  int64_t written_ms = 0;  // when it was written (Unix milliseconds)
  std::chrono::steady_clock::time_point written_at;  // the same; reset when a turn ends
  bool waiting = false;           // written while a turn ran: it waits for the step to end
  bool waiting_reported = false;  // its wait was recorded already
};

struct ClaudeLive {
  int64_t run_id = 0;
  std::string cwd;
  /// The program's permission mode: set by the start, changed by the owner under `lock`.
  std::string permission_mode;
  // Set by the start and read-only afterwards.
  PermitScope scope;
  std::optional<std::string> claude_folder;  // the run's Claude Code folder
  std::optional<ReplyLanguage> language;
  Options options;

  /// The turn-state lock.
  std::mutex lock;
  bool turn = false;     // a turn of the program is running
  /// Prompts written to the program and not yet taken up by it, oldest first.
  std::vector<SentPrompt> sent;
  int64_t prompts_written = 0;  // prompts written so far, each counted once
  bool busy = false;     // the program is producing output
  bool ending = false;   // the closing mark: the run is being ended on purpose
  std::optional<int64_t> stop_asked_ms;  // when a stop was asked
  bool stop_asked = false;
  std::string last_prompt;  // the id of the prompt written last
  /// Ids of the tool requests put to the person and not answered yet; only these may be
  /// answered, so an answer never reaches the program late.
  std::vector<std::string> asks_open;

  /// The program's standard input, written by its own thread.
  ProgramFeed input;
  /// The run's order: every change to the run goes through it (run/sequence.h).
  RunSequence order;

  /// What the run status reads, under its own lock.
  std::mutex status_lock;
  std::string session_id;                      // the program's session id; empty until known
  std::optional<int64_t> thinking_since_ms;    // absent when not thinking
  int64_t thinking_tokens = 0;
  std::string partial;                         // the reply being written
  std::optional<std::string> busy_tool;        // the tool last marked busy
  int64_t busy_tool_ms = 0;                    // when it was marked
  std::vector<std::string> background;         // names of background tasks
  std::optional<int64_t> output_ms;            // the driver last marked output
  std::optional<UsageLimit> limit;
  std::optional<int64_t> continue_at;
  Weight weight;
  std::optional<std::string> handoff;          // the handoff mark (a prompt id)

  RunSettings settings;
  platform::Job job;  // the program and everything it started
  JobCpu job_cpu;

  // ---- Run limits (run/limits) ----
  /// What the prompt being worked on spent against the run's limits; made afresh by each
  /// prompt sent (run_spend_new). Guarded by `lock`.
  RunSpend spend;

  // ---- Claude Code driver (run/claude_driver) ----
  // Kept by the reader thread and its event loop; guarded by `lock` unless noted.
  uint8_t state = 0;                  // 0 ready, 1 working, 2 waiting_input (mirrors runs.state)
  bool reset_seen = false;            // a conversation reset came; the next init may bring a new session
  bool compaction_seen = false;       // a compaction since the last turn end
  bool closed_by_force = false;       // the reader ended the program after a stop was not obeyed
  bool stopped_now = false;           // the owner ended the program at once (stop now)
  bool retry_stopped = false;         // no retry and no suggestion for this run
  bool stopped_by_engine = false;     // the engine ended the run as it stopped itself
  bool continue_auto = false;         // continue by itself once the usage limit resets
  std::optional<std::string> pay_source;              // the last apiKeySource that init reported
  std::optional<std::optional<int64_t>> rejection;    // a rejecting rate-limit event of this turn
  std::vector<std::string> busy_tool_uses;            // tool calls begun and not yet answered
  uint8_t cache_lifetime = 2;         // 0 five minutes, 1 one hour, 2 not known
  std::optional<std::chrono::steady_clock::time_point> thinking_start;
  std::chrono::steady_clock::time_point last_activity{};
  std::chrono::steady_clock::time_point last_live_notice{};  // epoch: none given yet
  std::optional<std::string> progress_note;           // the tool of the last progress line
  std::optional<int64_t> stop_after_ms;               // the owner asked to stop after the running step
  SpendHoldState spend_holds;         // the budget checks of the run's session
  ModelUsageTable model_usage;        // the session's model usage totals at the last result
  ClaudeToolsState tools;             // instruction-file snapshots and the todo list of the session
  /// Those waiting for the program's answer to a control request the engine sent, by
  /// request id; each is called once, after the lock is let go.
  std::map<std::string, std::function<void(bool success, const Json& response)>> control_waiters;
};

/// A Claude Code run shown in a console window. The program is taken out under `lock` by
/// exactly one of its watcher (once it ended) and the engine's stop (which ends it).
struct ClaudeWindowRun {
  std::optional<std::string> claude_folder;  // the run's Claude Code folder; set before it is shared
  uint32_t pid = 0;                          // the program's process id; set before it is shared
  platform::ProcessHold ended_watch;         // the watcher waits on it; set before it is shared
  std::mutex lock;
  std::optional<WindowProgram> process;  // guarded by lock; taken out once gone
};

struct RunningChild;

/// What the Codex driver keeps of a run that is made of JSON values (the app server's
/// waiting requests and turn, the model change to confirm); agents/codex/state.h.
struct CodexState;
std::shared_ptr<CodexState> codex_state_new();

/// A live Codex run, shared by the run operations and the driver's threads: the turn
/// thread `codex-turn-<id>` and the reader `codex-<id>` of the app server, or the reader of
/// one `codex exec` turn. Every field that changes has a lock of its own, taken one at a
/// time and never across a write to the program, a database write or a wait; flags are
/// atomic. The registry's lock is let go before any of them is taken.
struct CodexLive {
  int64_t run_id = 0;
  std::string cwd;
  bool exec = false;  // one `codex exec` program per turn; else the app server
  /// A turn runs: claimed by a turn start at its entry, released by the turn's end step or
  /// by the start's own failure.
  std::atomic<bool> turn{false};

  // Set by the start and read-only afterwards.
  Options options;                   // the start options, the account's CODEX_HOME in `env`
  std::optional<std::string> home;   // Codex's home folder of the run
  PermitScope scope;
  uint64_t serial = 0;               // the run's key among the processes of exec turns
  std::chrono::steady_clock::time_point made_at{};

  std::mutex status_lock;
  std::optional<std::string> session_id;  // Codex's thread id; the run's native id
  std::string partial;
  Weight weight;
  std::optional<std::string> handoff;     // a prompt id whose turn hands the session on

  /// Model, effort and speed (the speed as Codex's service tier): those of the start and
  /// those changed since (run_effective_settings gives the ones in force).
  RunSettings settings;

  std::atomic<bool> stop_asked{false};
  std::atomic<bool> stop_after_asked{false};

  std::mutex prompt_lock;
  std::string prompt_id;  // the prompt of the running turn

  // ---- One program per turn ----
  std::mutex proc_lock;
  std::shared_ptr<RunningChild> current;  // the program of the running turn
  JobCpu cpu;                             // the processor time of the run's program
  std::mutex more_lock;
  std::vector<std::shared_ptr<RunningChild>> more;  // programs earlier turns left running

  /// Codex's session file of the run and how far it was read.
  std::mutex file_lock;
  std::optional<std::string> session_file;
  int64_t file_offset = 0;

  // ---- The app server ----
  /// The program and its standard input (a queue that never waits for the program).
  std::mutex program_lock;
  std::shared_ptr<RunningChild> program;
  std::shared_ptr<ProgramFeed> input;
  std::atomic<int64_t> started_at_ms{0};
  std::atomic<bool> conversation_open{false};
  std::atomic<uint64_t> next_request_id{0};
  /// The service tier Codex reported, and a speed asked for the next turn.
  std::mutex speed_lock;
  std::optional<std::string> speed_in_force;
  std::optional<std::string> asked_speed;

  /// The driver's JSON-valued state, never null.
  const std::shared_ptr<CodexState> state = codex_state_new();

  /// Ends every program of the run.
  void terminate();
};

/// What the Grok driver keeps of a run that is made of JSON values (the reply slots of
/// its requests, the permission requests that wait, the streamed texts); agents/grok/state.h.
struct GrokState;
std::shared_ptr<GrokState> grok_state_new();

/// A live Grok run, shared by the run operations and the driver's threads: the turn
/// thread `grok-turn-<id>` and the reader `grok-<id>` of each started program. Each field
/// group has a lock of its own, taken one at a time and never across a write to the
/// program, a database write or a wait; flags are atomic. `open_lock` is the one lock
/// held across a request: it keeps opens of the session apart and is taken before any
/// other lock of the handle.
struct GrokLive {
  int64_t run_id = 0;
  std::string cwd;
  /// A turn runs: claimed at the entry of a prompt, released by the turn's end or by the
  /// send's own failure.
  std::atomic<bool> turn{false};

  // Set by the start and read-only afterwards.
  Options options;   // the start options, the account's GROK_HOME in `env`
  PermitScope scope;

  std::mutex status_lock;
  std::optional<std::string> session_id;  // Grok's session id; the run's native id
  std::string partial;
  Weight weight;                          // context_tokens: after the last turn; context_window: the model's
  std::optional<std::string> handoff;

  /// The program and its standard input (a queue that never waits for the program).
  std::mutex program_lock;
  std::shared_ptr<RunningChild> program;
  std::shared_ptr<ProgramFeed> input;
  std::atomic<int64_t> started_at_ms{0};
  std::atomic<uint64_t> next_request_id{0};

  std::mutex open_lock;                // held by an open while it opens or loads the session
  std::atomic<bool> needs_load{false};  // the next open sends session/load
  std::atomic<bool> loading{false};     // session/load waits: replayed notifications are ignored
  std::atomic<bool> hook_warned{false};
  std::atomic<int64_t> turn_counter{0};

  platform::Job job;
  JobCpu job_cpu;
  /// Model and effort: those of the start and those changed since.
  RunSettings settings;

  /// The driver's JSON-valued state, never null.
  const std::shared_ptr<GrokState> state = grok_state_new();

  /// Ends the run's program.
  void terminate();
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
  ModelChanger model_change;
  SpeedChanger speed_change;
  /// Offers the queue of a live Codex run: its first entry starts when the run is idle.
  std::function<void(int64_t run_id)> codex_queue_offer;
};

// ---- Registering and finding ----

void live_claude_add(RunRegistries& runs, int64_t run_id, std::shared_ptr<ClaudeLive> handle);
void live_window_add(RunRegistries& runs, int64_t run_id, std::shared_ptr<ClaudeWindowRun> handle);
void live_codex_add(RunRegistries& runs, int64_t run_id, std::shared_ptr<CodexLive> handle);
void live_grok_add(RunRegistries& runs, int64_t run_id, std::shared_ptr<GrokLive> handle);
/// Takes the run out of its registry; the handle, or null when it was not there.
std::shared_ptr<ClaudeLive> live_claude_remove(RunRegistries& runs, int64_t run_id);
std::shared_ptr<ClaudeWindowRun> live_window_remove(RunRegistries& runs, int64_t run_id);

/// The run's Claude Code handle; refused `in_window` for a console-window run, else
/// `run_gone` when it is in neither registry.
std::expected<std::shared_ptr<ClaudeLive>, Refused> live_claude_get(RunRegistries& runs, int64_t run_id);
/// The handle, or null.
std::shared_ptr<CodexLive> live_codex_get(RunRegistries& runs, int64_t run_id);
std::shared_ptr<GrokLive> live_grok_get(RunRegistries& runs, int64_t run_id);
/// The live run of a program session: Claude Code first, then Codex, then Grok; absent
/// for an empty id.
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
/// The status of every live Claude Code stream run, ascending by id; runs whose status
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
/// The change waiting for the run's next turn, if any.
std::optional<ModelChoice> run_next_turn_change(RunRegistries& runs, int64_t run_id);
/// Applies the change that waited for the turn to end (taking it out of the table); a run
/// busy again keeps it for its next turn. Nothing when none waits.
void run_wish_apply(RunRegistries& runs, int64_t run_id);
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
/// Removes the run from its live table and stops its program (a Codex run's end is the
/// Codex driver's: agents/codex/stop.h).
void grok_run_end(RunRegistries& runs, int64_t run_id);

}  // namespace tv
