// Stopping and ending Codex runs; see stop.h.
#include "engine/agents/codex/stop.h"

#include <nlohmann/json.hpp>

#include "engine/agents/codex/exec.h"
#include "engine/agents/codex/state.h"
#include "engine/agents/codex/server.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/proc/child.h"
#include "engine/agents/codex/live.h"
#include "engine/run/store.h"
#include "engine/store/db.h"

namespace tv {

namespace {

std::vector<std::string> approval_keys(CodexLive& live) {
  std::vector<std::string> keys;
  std::lock_guard g(live.state->approvals_lock);
  for (const auto& [key, request] : live.state->approvals) keys.push_back(key);
  return keys;
}

}  // namespace

std::expected<void, Refused> codex_run_stop(EngineContext& ctx, CodexLive& live) {
  if (live.exec) {
    std::shared_ptr<RunningChild> child;
    {
      std::lock_guard g(live.proc_lock);
      child = live.current;
    }
    if (!child) return {};
    run_event_note_text(*ctx.db, live.run_id, run_kind::stop_asked, std::nullopt, "{}");
    if (auto killed = job_object_terminate(child->job); !killed)
      return std::unexpected(refused::CouldNotWrite{killed.error().display()});
    return {};
  }
  if (!live.turn.load()) return {};
  live.stop_asked.store(true);
  run_event_note_text(*ctx.db, live.run_id, run_kind::stop_asked, std::nullopt, "{}");
  const Json deny = Json{{"behavior", "deny"}, {"interrupt", true}};
  for (const std::string& key : approval_keys(live)) (void)codex_server_answer(live, key, deny);
  (void)codex_server_interrupt(live);
  run_changed_notify(ctx, live.run_id);
  return {};
}

std::expected<void, Refused> codex_run_stop_after_step(EngineContext& ctx, CodexLive& live) {
  if (!live.turn.load() || live.stop_asked.load() || live.stop_after_asked.exchange(true)) return {};
  run_event_note_text(*ctx.db, live.run_id, run_kind::stop_after_asked, std::nullopt, "{}");
  if (!live.exec) {
    const Json deny = Json{{"behavior", "deny"}, {"interrupt", true}};
    for (const std::string& key : approval_keys(live)) (void)codex_server_answer(live, key, deny);
  }
  run_changed_notify(ctx, live.run_id);
  return {};
}

void codex_run_end(RunRegistries& runs, int64_t run_id) {
  // Out of the registry first, so that nothing else finds the run while it is taken down;
  // the rest runs without the registry's lock (it writes to the program and the database).
  std::shared_ptr<CodexLive> live = live_run_take_as<CodexLive>(runs, run_id);
  if (!live) return;
  EngineContext view;
  view.db = runs.db;
  if (runs.db) (void)codex_run_stop(view, *live);
  live->conversation_open.store(false);
  {
    std::lock_guard g(live->state->pending_lock);
    live->state->pending.clear();
  }
  {
    // A turn thread waiting for its turn's end wakes without one.
    std::lock_guard g(live->state->turn_lock);
    live->state->turn_waiter.reset();
  }
  std::shared_ptr<RunningChild> program;
  std::shared_ptr<ProgramFeed> input;
  {
    std::lock_guard g(live->program_lock);
    program = std::exchange(live->program, nullptr);
    input = std::exchange(live->input, nullptr);
  }
  if (input) input->abort();
  if (program) (void)job_object_terminate(program->job);
  live->terminate();
  {
    std::lock_guard g(live->more_lock);
    live->more.clear();
  }
  codex_exec_processes_set(live->serial, {});
  if (runs.db) (void)run_set_ended(*runs.db, run_id, "ended", std::nullopt, "");
  if (runs.run_changed) runs.run_changed(run_id);
}

}  // namespace tv
