// The engine host's shared records, built once by the start-up and kept until the process
// ends: the host state (flags, address, connections, this computer), the run-change
// notifier and this computer's line identity (the registries of live runs and the change
// channels are the run floor's: engine/run/registries.h). Every record is shared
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

#include "engine/core/context.h"
#include "engine/link/engine_file.h"
#include "engine/run/registries.h"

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

// ---- The run-change notifier ----

/// The run-change notifier: sends the run (or all runs) on the first channel, one wake-up
/// on the second, then {"push":"run","run":N} to every connection. Failed sends are
/// ignored; it never waits.
RunChangedFn run_changed_notifier(ChangeSenders senders, std::shared_ptr<HostConnList> connections);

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
