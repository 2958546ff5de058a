// A live Codex run: the handle that implements the run floor's LiveRun (run/live.h) for
// Codex's app server and for `codex exec` turns, and its lookup. Only the Codex driver
// names it; the run floor reaches a run through LiveRun.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/proc/feed.h"
#include "engine/run/live.h"

namespace tv {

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
struct CodexLive final : TurnRun {
  bool exec = false;  // one `codex exec` program per turn; else the app server

  // Set by the start and read-only afterwards (the options hold the account's CODEX_HOME
  // in `env`; the settings' speed is Codex's service tier).
  std::optional<std::string> home;   // Codex's home folder of the run
  uint64_t serial = 0;               // the run's key among the processes of exec turns
  std::chrono::steady_clock::time_point made_at{};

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

  std::string_view program_name() const override { return "codex"; }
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
  std::expected<void, Refused> answer_write(EngineContext& ctx, std::string_view request_id,
                                            const Json& answer) override;
  void status_read(RunRegistries& runs, int64_t now_ms, RunStatus& status) override;
  Options retry_options() override;
  void queue_offer(EngineContext& ctx) override;
  void end(RunRegistries& runs) override;
  void engine_stop(RunRegistries& runs) override;
};

/// Puts the run's handle into the registries.
void live_codex_add(RunRegistries& runs, int64_t run_id, std::shared_ptr<CodexLive> handle);
/// The run's Codex handle, or null.
std::shared_ptr<CodexLive> live_codex_get(RunRegistries& runs, int64_t run_id);
/// The ids of the live Codex runs, ascending.
std::vector<int64_t> codex_run_ids_of(RunRegistries& runs);

}  // namespace tv
