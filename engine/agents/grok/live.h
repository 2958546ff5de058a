// A live Grok run: the handle that implements the run floor's LiveRun (run/live.h), and
// its lookup. Only the Grok driver names it; the run floor reaches a run through LiveRun.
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

/// What the Grok driver keeps of a run that is made of JSON values (the reply slots of
/// its requests, the permission requests that wait, the streamed texts); agents/grok/state.h.
struct GrokState;
std::shared_ptr<GrokState> grok_state_new();

/// A live Grok run, shared by the run operations and the driver's threads: the turn
/// thread `grok-turn-<id>` and the reader `grok-<id>` of each started program. Each field
/// group has a lock of its own, taken one at a time and never across a write to the
/// program, a database write or a wait; flags are atomic. `open_lock` is the one lock
/// held across a request: it keeps opens of the session apart and is taken before any
/// other lock of the handle. The options hold the account's GROK_HOME in `env`; the
/// weight's context_tokens are those after the last turn, its context_window the model's.
struct GrokLive final : TurnRun {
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

  /// The driver's JSON-valued state, never null.
  const std::shared_ptr<GrokState> state = grok_state_new();

  /// Ends the run's program.
  void terminate();

  std::string_view program_name() const override { return "grok"; }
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
void live_grok_add(RunRegistries& runs, int64_t run_id, std::shared_ptr<GrokLive> handle);
/// The run's Grok handle, or null.
std::shared_ptr<GrokLive> live_grok_get(RunRegistries& runs, int64_t run_id);

}  // namespace tv
