// A live Grok run as the run floor drives it (see live.h): the turn, the stops, the
// answers, the status and the end.
#include "engine/agents/grok/live.h"

#include <nlohmann/json.hpp>

#include "engine/agents/grok/driver.h"
#include "engine/agents/grok/state.h"
#include "engine/core/context.h"
#include "engine/proc/child.h"
#include "engine/run/answer.h"
#include "engine/run/prompt.h"
#include "engine/run/registries.h"

namespace tv {

void live_grok_add(RunRegistries& runs, int64_t run_id, std::shared_ptr<GrokLive> handle) {
  live_run_add(runs, run_id, std::move(handle));
}

std::shared_ptr<GrokLive> live_grok_get(RunRegistries& runs, int64_t run_id) {
  return std::dynamic_pointer_cast<GrokLive>(live_run_find(runs, run_id));
}

void GrokLive::terminate() {
  std::shared_ptr<RunningChild> child;
  {
    std::lock_guard g(program_lock);
    child = program;
  }
  if (child) (void)child->job.terminate();
  (void)job.terminate();
}

std::expected<void, Refused> GrokLive::prompt_send(EngineContext& ctx, const std::string& prompt_id,
                                                   const std::string& text,
                                                   const std::vector<std::string>& attachments,
                                                   const std::vector<PromptFile>&) {
  // The handle as the registries share it: the turn's thread keeps it alive.
  auto self = ctx.runs ? live_grok_get(*ctx.runs, run_id) : nullptr;
  if (self.get() != this) return std::unexpected(refused::RunGone{run_id});
  return grok_turn_send(ctx, self, prompt_id, text, attachments);
}

std::expected<void, Refused> GrokLive::turn_stop(EngineContext& ctx) { return grok_run_stop(ctx, *this); }

std::expected<void, Refused> GrokLive::turn_stop_after_step(EngineContext& ctx) {
  return grok_run_stop_after_step(ctx, *this);
}

std::expected<void, Refused> GrokLive::stop_now(EngineContext& ctx) {
  auto child = grok_stop_now_mark(*this);
  return child ? job_end_by_force(ctx, run_id, child->job) : std::expected<void, Refused>{};
}

std::expected<Json, Refused> GrokLive::permission_mode_set(EngineContext&, const std::string&, const std::string&,
                                                           const Json& used) {
  return std::unexpected(Refused::not_changed(
      "a session of Grok has no mode of its own; every call of its tools is decided by the studio's mode of "
      "permission",
      used));
}

std::expected<void, Refused> GrokLive::answer_write(EngineContext& ctx, std::string_view request_id,
                                                    const Json& answer) {
  const std::string key(request_id);
  if (auto written = grok_permission_answer(*this, key, answer); !written) return written;
  permission_answer_apply(ctx, run_id, key, answer);
  answer_settle(ctx, *this);
  return {};
}

void GrokLive::status_read(RunRegistries& runs, int64_t, RunStatus& s) {
  {
    std::lock_guard g(status_lock);
    s.partial = partial;
    s.weight = weight;
  }
  std::shared_ptr<RunningChild> child;
  {
    std::lock_guard g(program_lock);
    child = program;
  }
  const platform::Job& running = child ? child->job : job;
  s.programs = job_process_count(running);
  if (running.valid()) s.cpu = job_cpu_percent(running, job_cpu);
  s.suggestion = prompt_suggestion_get(runs, run_id);
}

Options GrokLive::retry_options() {
  Options o = options_with_settings(Options{}, settings);
  o.provider = "grok";
  return o;
}

void GrokLive::queue_offer(EngineContext& ctx) { grok_after_turn(ctx, run_id); }

void GrokLive::end(RunRegistries& runs) {
  if (auto run = live_run_take_as<GrokLive>(runs, run_id)) run->terminate();
}

void GrokLive::engine_stop(RunRegistries& runs) { end(runs); }

}  // namespace tv
