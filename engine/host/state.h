// The engine host's shared records, built once by the start-up and kept until the process
// ends: the host state (flags, address, connections, this computer), the registries of
// live runs with the run services beside them, the two change channels and the run-change
// notifier, the launch settings and this computer's line identity. Every record is shared
// by reference counting; each mutable member sits under its own lock (or is atomic), so
// no holder ever locks a whole record.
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
#include <string_view>
#include <vector>

#include "engine/host/context.h"
#include "engine/link/engine_file.h"
#include "engine/proc/channel.h"
#include "engine/run/live.h"

namespace tv::platform {
class EngineDesk;
}

namespace tv {

class Db;
class HostConnList;
// Records of the areas that own them; the host only keeps them.
struct RunServiceEntry;
class RequestExplainer;
class RetryJudge;
struct FarListener;
struct AutostartEntry;
class DutiesHandle;
struct HostState;
struct AcceptControl;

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

/// The run-change notifier: sends the run (or all runs) on the first channel, one wake-up
/// on the second, then {"push":"run","run":N} to every connection. Failed sends are
/// ignored; it never waits.
RunChangedFn run_changed_notifier(ChangeSenders senders, std::shared_ptr<HostConnList> connections);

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

  // Lock order: codex_runs before grok_runs; claude_runs and claude_window_runs are
  // released before another registry is taken.
  RunTable<ClaudeLive> claude_runs;               // Claude Code stream runs
  RunTable<ClaudeWindowRun> claude_window_runs;   // Claude Code runs in a console window
  RunTable<CodexLive> codex_runs;
  RunTable<GrokLive> grok_runs;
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

/// The ids of the live Claude Code stream runs, ascending.
std::vector<int64_t> live_run_ids(RunRegistries& registries);

// ---- This computer's line identity ----

/// The peer-line identity: its key lives in the secret store under `vault_name` and is
/// read on first use.
struct LineIdentity {
  std::string data;
  std::shared_ptr<SecretStore> secrets;
  std::string vault_name;  // "Tollivane/line/" + this computer's id

  std::mutex key_lock;
  std::optional<std::string> key;  // guarded by key_lock; absent until read
};

/// The identity of this computer's line (its key not read yet).
std::shared_ptr<LineIdentity> line_identity_new(std::string data, std::shared_ptr<SecretStore> secrets,
                                                std::string_view computer_id);

// ---- The start record ----

/// What the engine mode hands to host_start, kept for the whole run.
struct EngineStart {
  std::string data;
  std::string hook_program;
  /// The probe set-up's launch settings, in the probe mode.
  std::optional<LaunchSettings> probe;
  /// The running program, for an engine not started with --agent (tray and notices).
  std::optional<std::string> program_path;
  std::shared_ptr<const AutostartEntry> autostart;
  std::chrono::seconds alone_stop_after{20};
  std::chrono::seconds studio_gone_after{120};
  std::chrono::seconds awake_after{600};
  std::shared_ptr<SecretStore> secrets;
  /// The store of this computer's line identity; null: `secrets` serves.
  std::shared_ptr<SecretStore> line_secrets;
  uint32_t protocol_oldest = 1;
  uint32_t protocol_newest = 1;
  /// Finders to share; null: new ones are made.
  std::shared_ptr<HostShared> finders;
  std::optional<uint16_t> listen;
  bool agent = false;
  bool local_only = false;
  bool or_any = false;
  bool announce_with_listen = false;
  bool serves_computers = true;
  bool wake_lines = true;
  bool listen_on_demand = true;
  /// Called once the host state exists (before engine.json is written), so the caller can
  /// reach its stop flag.
  std::function<void(const std::shared_ptr<HostState>&)> host_ready;
  /// The desktop that shows the tray and the notices of an engine with a `program_path`;
  /// null: none (an engine without a desktop, and most tests).
  std::shared_ptr<platform::EngineDesk> desk;
};

// ---- The host state ----

/// The write-once cell that receives the background duties' handle in an agent engine.
struct DutiesCell {
  std::mutex lock;
  std::shared_ptr<DutiesHandle> handle;  // guarded by lock; set at most once
};

struct HostState {
  ChangeSenders changes;
  std::string data;
  std::string computer_id;
  std::string computer_name;
  std::shared_ptr<EngineContext> context;
  std::shared_ptr<const AutostartEntry> autostart;
  std::shared_ptr<RunRegistries> registries;
  std::shared_ptr<Db> db;
  /// Set while notices are held back (read by the notice pair).
  std::shared_ptr<std::atomic<bool>> notices_held;
  /// The open connections (the same list as the context's).
  std::shared_ptr<HostConnList> connections;
  std::shared_ptr<LineIdentity> line;
  uint32_t protocol_oldest = 1;
  uint32_t protocol_newest = 1;
  /// When the engine stops for a new program after an update (ms since the epoch); 0: none.
  std::atomic<int64_t> restart_at_ms{0};

  /// Ends the local listener's accept loop; set once the listener runs.
  std::shared_ptr<AcceptControl> accept;

  /// The listener for other computers, set once when it opens.
  std::mutex far_lock;
  std::shared_ptr<FarListener> far;  // guarded by far_lock
  std::atomic<bool> far_listening{false};
  /// The port of the listener for other computers, set with far_listening; 0 while closed.
  std::atomic<uint16_t> far_port{0};

  /// The engine-info lock: engine.json is written from `info` under it.
  std::mutex info_lock;
  EngineInfo info;  // guarded by info_lock

  /// The duties' handle of an agent engine.
  std::shared_ptr<DutiesCell> duties;
  /// The start record's durations and program path, read by the periodic loop.
  std::chrono::seconds alone_stop_after{20};
  std::chrono::seconds studio_gone_after{120};
  std::chrono::seconds awake_after{600};
  std::optional<std::string> program_path;

  // ---- Fields of the parts that own them (keep each in its own commented block) ----

  // ---- Flags ----
  std::atomic<bool> agent{false};
  std::atomic<bool> local_only{false};
  std::atomic<bool> port_fallback{false};
  std::atomic<bool> listen_on_demand{false};
  std::atomic<bool> phones_allowed{false};
  std::atomic<bool> pairing_for_phone{false};
  std::atomic<bool> studio_left{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> restarting{false};
  std::atomic<bool> keeping_awake{false};
  std::atomic<bool> phones_present{false};

  /// The engine's token (read under the engine-info lock).
  std::string token();
};

}  // namespace tv
