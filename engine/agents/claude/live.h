// A live Claude Code run: the handle of a run of the stream protocol and of a run in a
// console window, each an implementation of the run floor's LiveRun (run/live.h), and
// their lookups. Only the Claude Code driver names these; the run floor reaches a run
// through LiveRun.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/agents/claude/tools.h"
#include "engine/agents/claude/usage_compact.h"
#include "engine/proc/feed.h"
#include "engine/proc/window.h"
#include "engine/run/live.h"
#include "engine/run/limits.h"
#include "engine/run/sequence.h"
#include "engine/run/spend_holds.h"
#include "platform/process.h"

namespace tv {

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

/// A live Claude Code run of the stream protocol. In a handle the turn-state lock `lock`
/// comes before the status lock; the program's input is a queue (`ProgramFeed`) that never
/// waits for the program.
struct ClaudeLive final : LiveRun {
  /// The program's permission mode: set by the start, changed by the owner under `lock`.
  std::string permission_mode;
  // Set by the start and read-only afterwards.
  std::optional<std::string> claude_folder;  // the run's Claude Code folder
  std::optional<ReplyLanguage> language;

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

  // What the run status reads, under `status_lock`.
  std::string session_id;                      // the program's session id; empty until known
  std::optional<int64_t> thinking_since_ms;    // absent when not thinking
  int64_t thinking_tokens = 0;
  std::optional<std::string> busy_tool;        // the tool last marked busy
  int64_t busy_tool_ms = 0;                    // when it was marked
  std::vector<std::string> background;         // names of background tasks
  std::optional<int64_t> output_ms;            // the driver last marked output
  std::optional<UsageLimit> limit;
  std::optional<int64_t> continue_at;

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

  std::string_view program_name() const override { return "claude"; }
  bool listed_live() const override { return true; }
  std::string native_id() override;
  uint32_t program_pid() override { return job.pid(); }
  TurnState turn_state() override;
  bool one_turn_at_a_time() const override { return false; }
  std::expected<void, Refused> in_order(const std::function<std::expected<void, Refused>()>& step) override {
    return order.run(step);
  }
  std::expected<void, Refused> prompt_send(EngineContext& ctx, const std::string& prompt_id, const std::string& text,
                                           const std::vector<std::string>& attachments,
                                           const std::vector<PromptFile>& files) override;
  std::expected<void, Refused> turn_stop(EngineContext& ctx) override;
  std::expected<void, Refused> turn_stop_after_step(EngineContext& ctx) override;
  std::expected<void, Refused> stop_now(EngineContext& ctx) override;
  std::expected<Json, Refused> permission_mode_set(EngineContext& ctx, const std::string& wanted,
                                                   const std::string& mode, const Json& used) override;
  std::expected<Json, Refused> model_change(EngineContext& ctx, const std::optional<std::string>& model,
                                            const std::optional<std::string>& effort) override;
  std::expected<Json, Refused> speed_change(EngineContext& ctx, const std::string& speed) override;
  bool request_waits(std::string_view request_id) override;
  bool answers_grant() const override { return true; }
  std::expected<void, Refused> answer_write(EngineContext& ctx, std::string_view request_id,
                                            const Json& answer) override;
  std::optional<bool> continue_after_limit(bool on, int64_t margin_s) override;
  void usage_limit_continue(EngineContext& ctx) override;
  std::optional<Json> context_usage_ask() override;
  void status_read(RunRegistries& runs, int64_t now_ms, RunStatus& status) override;
  Options retry_options() override;
  void queue_offer(EngineContext& ctx) override;
  void end(RunRegistries& runs) override;
  void engine_stop(RunRegistries& runs) override;
};

/// A Claude Code run shown in a console window. The program is taken out under `lock` by
/// exactly one of its watcher (once it ended) and the engine's stop (which ends it).
struct ClaudeWindowRun final : LiveRun {
  std::optional<std::string> claude_folder;  // the run's Claude Code folder; set before it is shared
  uint32_t pid = 0;                          // the program's process id; set before it is shared
  platform::ProcessHold ended_watch;         // the watcher waits on it; set before it is shared
  std::mutex lock;
  std::optional<WindowProgram> process;  // guarded by lock; taken out once gone

  // The engine drives nothing of a run in a console window: every change is refused
  // `in_window`, and the engine's stop ends its program.
  std::string_view program_name() const override { return "claude"; }
  std::optional<Refused> not_driven() const override;
  std::string native_id() override { return {}; }
  TurnState turn_state() override { return {}; }
  bool one_turn_at_a_time() const override { return false; }
  std::expected<void, Refused> prompt_send(EngineContext&, const std::string&, const std::string&,
                                           const std::vector<std::string>&, const std::vector<PromptFile>&) override;
  std::expected<void, Refused> turn_stop(EngineContext&) override;
  std::expected<void, Refused> turn_stop_after_step(EngineContext&) override;
  std::expected<void, Refused> stop_now(EngineContext&) override;
  std::expected<Json, Refused> permission_mode_set(EngineContext&, const std::string&, const std::string&,
                                                   const Json&) override;
  std::expected<Json, Refused> model_change(EngineContext&, const std::optional<std::string>&,
                                            const std::optional<std::string>&) override;
  std::expected<Json, Refused> speed_change(EngineContext&, const std::string&) override;
  bool request_waits(std::string_view) override { return false; }
  std::expected<void, Refused> answer_write(EngineContext&, std::string_view, const Json&) override;
  void status_read(RunRegistries&, int64_t, RunStatus&) override {}
  Options retry_options() override { return {}; }
  void queue_offer(EngineContext&) override {}
  void end(RunRegistries&) override {}
  void engine_stop(RunRegistries& runs) override;
};


/// Puts the run's handle into the registries.
void live_claude_add(RunRegistries& runs, int64_t run_id, std::shared_ptr<ClaudeLive> handle);
void live_window_add(RunRegistries& runs, int64_t run_id, std::shared_ptr<ClaudeWindowRun> handle);
/// Takes the run out of the registries; the handle, or null when no such run was there.
std::shared_ptr<ClaudeLive> live_claude_remove(RunRegistries& runs, int64_t run_id);
std::shared_ptr<ClaudeWindowRun> live_window_remove(RunRegistries& runs, int64_t run_id);
/// The run's Claude Code handle; refused `in_window` for a console-window run, else
/// `run_gone` when no Claude Code stream run has the id.
std::expected<std::shared_ptr<ClaudeLive>, Refused> live_claude_get(RunRegistries& runs, int64_t run_id);
/// The run's console-window handle, or null.
std::shared_ptr<ClaudeWindowRun> live_window_get(RunRegistries& runs, int64_t run_id);

/// Queues bytes for the program's standard input (never waits for the program); "input is
/// closed" when the program has none, or the feed's refusal when the program stopped reading.
Result<void> program_input_write(ClaudeLive& live, std::string_view bytes);

/// Writes a control request with a fresh id to the program and waits at most `limit` for
/// its answer; the answer's `response`, or the reason it did not come.
std::expected<Json, std::string> claude_control_ask(ClaudeLive& live, const Json& request,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tv
