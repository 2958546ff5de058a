// The registries of live agent runs with the run services beside them, the two change
// channels and the launch settings. Built once by the engine's start-up and shared by
// reference counting; each mutable member sits under its own lock (or is atomic).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/context.h"
#include "engine/proc/channel.h"
#include "engine/run/live.h"

namespace tv {

class Db;
// Records of the areas that own them; the registries only keep them.
struct RunServiceEntry;
class RequestExplainer;
class RetryJudge;

// ---- Change channels ----

/// A message on the first change channel: one run (id above 0) or all runs (0).
struct RunChange {
  int64_t run = 0;
};
/// The wake-up message of the second channel.
struct Wake {};

struct ChangeSenders {
  Sender<RunChange> runs;
  Sender<Wake> wake;
};
struct ChangeReceivers {
  Receiver<RunChange> runs;
  Receiver<Wake> wake;
};
struct ChangeChannels {
  ChangeSenders senders;
  ChangeReceivers receivers;
};

/// The two unbounded channels, made together.
ChangeChannels change_channels_new();

/// Tells everyone that a run changed (id 0 or below: all runs).
using RunChangedFn = std::function<void(int64_t run_id)>;

// ---- Run registries ----

/// How runs are launched: the data folder, a list, four optional agent-program paths
/// that override the found programs, five durations and a flag, read by the run services.
struct LaunchSettings {
  std::string data;
  std::vector<std::string> list;
  std::array<std::optional<std::string>, 4> programs;
  std::array<std::chrono::seconds, 5> durations{std::chrono::seconds(1), std::chrono::seconds(10),
                                                std::chrono::seconds(5), std::chrono::seconds(60),
                                                std::chrono::seconds(5)};
  bool flag = false;
};

/// A table of run records by run id under its own lock.
template <class T>
struct RunTable {
  std::mutex lock;
  std::map<int64_t, std::shared_ptr<T>> runs;  // guarded by lock

  /// The run ids, ascending (the lock is held only while copying).
  std::vector<int64_t> ids() {
    std::lock_guard g(lock);
    std::vector<int64_t> out;
    out.reserve(runs.size());
    for (const auto& [id, _] : runs) out.push_back(id);
    return out;
  }
  bool empty() {
    std::lock_guard g(lock);
    return runs.empty();
  }
  /// Puts (replaces) the run's entry.
  void put(int64_t id, std::shared_ptr<T> entry) {
    std::lock_guard g(lock);
    runs[id] = std::move(entry);
  }
  /// A new reference to the run's entry, or null.
  std::shared_ptr<T> get(int64_t id) {
    std::lock_guard g(lock);
    auto it = runs.find(id);
    return it == runs.end() ? nullptr : it->second;
  }
  /// Takes the run's entry out; null when it was not there.
  std::shared_ptr<T> take(int64_t id) {
    std::lock_guard g(lock);
    auto it = runs.find(id);
    if (it == runs.end()) return nullptr;
    auto entry = std::move(it->second);
    runs.erase(it);
    return entry;
  }
  bool contains(int64_t id) {
    std::lock_guard g(lock);
    return runs.contains(id);
  }
};

/// The registries of live agent runs and the run services beside them.
struct RunRegistries {
  std::shared_ptr<Db> db;
  RunChangedFn run_changed;

  std::mutex launch_lock;
  LaunchSettings launch;  // guarded by launch_lock

  /// Every live run of every program (agents/<program>/live.h). Its lock is held only to
  /// put, take or copy out entries, never while another table's lock or a handle's is taken.
  RunTable<LiveRun> live_runs;
  /// Four tables of the run services; the third holds the per-run entries that
  /// live_run_forget removes.
  std::array<RunTable<RunServiceEntry>, 4> service_tables;

  std::mutex explainer_lock;
  std::shared_ptr<RequestExplainer> explainer;  // guarded by explainer_lock

  RunTable<RetryState> retries;

  std::mutex retry_judge_lock;
  std::shared_ptr<RetryJudge> retry_judge;  // guarded by retry_judge_lock

  /// Set once when the engine stops.
  std::atomic<bool> stopping{false};

  // ---- Retries and spend holds (run/retry, run/resume, run/spend_holds) ----
  /// Seconds added to a usage limit's reset time before the run goes on.
  std::atomic<int64_t> reset_margin_s{60};
  /// Set by the first retry tick, which restores the waits of runs that ended waiting.
  std::atomic<bool> restored_waits{false};
  /// How often a running turn's spending is held against the budgets; none: never.
  std::mutex budget_check_lock;
  std::optional<std::chrono::milliseconds> budget_check_every;  // guarded by budget_check_lock

  // ---- Live runs, queue and suggestions (run/live, run/queue) ----
  /// The program's suggested next prompt per run.
  std::mutex suggestions_lock;
  std::map<int64_t, Suggestion> suggestions;  // guarded by suggestions_lock
  /// Model, effort and speed asked for the next turn of a run.
  std::mutex next_turn_lock;
  std::map<int64_t, ModelChoice> next_turn;  // guarded by next_turn_lock
  // ---- Handoffs (run/handoff) ----
  /// Where a run's asked handoff goes, until its request turn ends. Held only to put, take
  /// or remove an entry.
  std::mutex handoffs_lock;
  std::map<int64_t, HandTo> handoffs;  // guarded by handoffs_lock

  /// The driver operations lent to the run services (copied out before each call).
  std::mutex drivers_lock;
  RunDrivers drivers;  // guarded by drivers_lock
};

/// Empty registries with these launch settings and notifier.
std::shared_ptr<RunRegistries> run_registries_new(std::shared_ptr<Db> db, LaunchSettings launch,
                                                  RunChangedFn run_changed);

/// Tells the run's watchers that it changed; nothing in a process that drives no runs.
void run_changed_notify(EngineContext& ctx, int64_t run_id);

/// Takes the run out of the registries when its handle is a `T`; the handle, or null (and
/// nothing taken) when no run of that kind has the id.
template <class T>
std::shared_ptr<T> live_run_take_as(RunRegistries& runs, int64_t run_id) {
  std::lock_guard g(runs.live_runs.lock);
  auto it = runs.live_runs.runs.find(run_id);
  if (it == runs.live_runs.runs.end()) return nullptr;
  auto handle = std::dynamic_pointer_cast<T>(it->second);
  if (handle) runs.live_runs.runs.erase(it);
  return handle;
}

/// The ids of the runs the live list shows (LiveRun::listed_live), ascending.
std::vector<int64_t> live_run_ids(RunRegistries& registries);

}  // namespace tv
