// A live Codex run as the run floor drives it (see live.h): the turn start, the stops, the
// answers of the app server, the status and the end.
#include "engine/agents/codex/live.h"

#include <nlohmann/json.hpp>

#include "engine/agents/codex/exec.h"
#include "engine/agents/codex/server.h"
#include "engine/agents/codex/state.h"
#include "engine/agents/codex/stop.h"
#include "engine/core/context.h"
#include "engine/proc/child.h"
#include "engine/run/answer.h"
#include "engine/run/prompt.h"
#include "engine/run/registries.h"

namespace tv {

void live_codex_add(RunRegistries& runs, int64_t run_id, std::shared_ptr<CodexLive> handle) {
  live_run_add(runs, run_id, std::move(handle));
}

std::shared_ptr<CodexLive> live_codex_get(RunRegistries& runs, int64_t run_id) {
  return std::dynamic_pointer_cast<CodexLive>(live_run_find(runs, run_id));
}

std::vector<int64_t> codex_run_ids_of(RunRegistries& runs) {
  return live_run_ids_where(runs, [](LiveRun& run) { return dynamic_cast<CodexLive*>(&run) != nullptr; });
}

void CodexLive::terminate() {
  std::vector<std::shared_ptr<RunningChild>> all;
  {
    std::lock_guard g(proc_lock);
    if (current) all.push_back(current);
  }
  {
    std::lock_guard g(more_lock);
    all.insert(all.end(), more.begin(), more.end());
  }
  {
    std::lock_guard g(program_lock);
    if (program) all.push_back(program);
  }
  for (const auto& child : all) (void)child->job.terminate();
}

namespace {

// The handle as the registries share it: the turn's threads keep it alive.
std::shared_ptr<CodexLive> shared_of(EngineContext& ctx, CodexLive& live) {
  auto found = ctx.runs ? live_codex_get(*ctx.runs, live.run_id) : nullptr;
  return found.get() == &live ? found : nullptr;
}

}  // namespace

std::expected<void, Refused> CodexLive::prompt_send(EngineContext& ctx, const std::string& prompt_id,
                                                    const std::string& text,
                                                    const std::vector<std::string>& attachments,
                                                    const std::vector<PromptFile>&) {
  auto self = shared_of(ctx, *this);
  if (!self) return std::unexpected(refused::RunGone{run_id});
  return codex_exec_turn_start(ctx, self, prompt_id, text, attachments);
}

std::expected<void, Refused> CodexLive::turn_stop(EngineContext& ctx) { return codex_run_stop(ctx, *this); }

std::expected<void, Refused> CodexLive::turn_stop_after_step(EngineContext& ctx) {
  if (exec)
    return std::unexpected(
        refused::NotYetBuilt{"stopping a turn of Codex after its step, in the older way of running it"});
  return codex_run_stop_after_step(ctx, *this);
}

std::expected<void, Refused> CodexLive::stop_now(EngineContext& ctx) {
  // One program per turn: ending the turn is the ordinary stop.
  if (exec) return turn_stop(ctx);
  // The app server: its program is ended after the lock is let go.
  std::shared_ptr<RunningChild> server;
  {
    std::lock_guard g(program_lock);
    server = program;
  }
  if (!server) return {};
  return job_end_by_force(ctx, run_id, server->job);
}

std::expected<Json, Refused> CodexLive::permission_mode_set(EngineContext&, const std::string&, const std::string&,
                                                            const Json& used) {
  return std::unexpected(Refused::not_changed(
      "a session of Codex has no mode of its own; the studio's mode of permission is its sandbox", used));
}

std::expected<void, Refused> CodexLive::answer_write(EngineContext& ctx, std::string_view request_id,
                                                     const Json& answer) {
  // An exec turn asks nothing.
  const std::string key(request_id);
  if (exec) return std::unexpected(Refused::bad_request("Codex asks nothing under " + key + " now"));
  if (auto written = codex_server_answer(*this, key, answer); !written) return written;
  permission_answer_apply(ctx, run_id, key, answer);
  answer_settle(ctx, *this);
  return {};
}

void CodexLive::status_read(RunRegistries&, int64_t, RunStatus& s) {
  {
    std::lock_guard g(status_lock);
    s.partial = partial;
    s.weight = weight;
  }
  std::shared_ptr<RunningChild> main;
  {
    std::lock_guard g(program_lock);
    main = program;
  }
  {
    std::lock_guard g(proc_lock);
    if (!main) main = current;
    if (main) {
      s.programs += job_process_count(main->job);
      if (main->job.valid()) s.cpu = job_cpu_percent(main->job, cpu);
    }
  }
  std::lock_guard g(more_lock);
  for (const auto& child : more) s.programs += job_process_count(child->job);
}

Options CodexLive::retry_options() {
  Options o = options_with_settings(Options{}, settings);
  o.provider = "codex";
  return o;
}

void CodexLive::queue_offer(EngineContext& ctx) { codex_after_turn(ctx, run_id); }

void CodexLive::end(RunRegistries& runs) { codex_run_end(runs, run_id); }

void CodexLive::engine_stop(RunRegistries& runs) { codex_run_end(runs, run_id); }

}  // namespace tv
