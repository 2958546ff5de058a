// The record every command handler and background thread of an engine (or studio) process
// receives: the data folder, the database, the secret store, the run-status lookup, the
// event sink, the first-scan state, the program finders and the computer lines. It is
// built once at start-up and copied freely; every copy shares the same members.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/refused.h"
#include "engine/core/event_sink.h"

namespace tv {

class Db;
class ComputerLines;
class HostConnList;
class ProgramFinders;
struct RunRegistries;

/// Where secrets are kept: the system's vault, or a table in memory (the probe mode).
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  /// Keeps (replaces) the value under the name.
  virtual Result<void> write(const std::string& name, const std::string& value) = 0;
  /// The value, or absent when nothing is kept under the name.
  virtual Result<std::optional<std::string>> read(const std::string& name) = 0;
  /// Forgets the name; an unknown name counts as forgotten.
  virtual Result<void> remove(const std::string& name) = 0;
  /// True when the system keeps the secrets (the vault), false for memory.
  virtual bool is_system() const = 0;
};

/// The secret store over the process's vault (vault_write, vault_read, vault_delete).
std::shared_ptr<SecretStore> vault_secrets_new();

/// The counters of one pass of the session scan (engine/sessions/log_scan.h).
struct ScanReport {
  uint64_t files_seen = 0;
  uint64_t files_parsed = 0;
  uint64_t files_unchanged = 0;
  uint64_t files_failed = 0;
  uint64_t messages_added = 0;
  uint64_t bad_lines = 0;
  uint64_t millis = 0;
  /// Sessions whose rows changed, each once, in order of first appearance.
  std::vector<std::string> changed_sessions;
};

/// The first scan of the agent programs' session logs: not finished yet, its report, or
/// the error text of a failed one.
struct FirstScanState {
  std::mutex lock;
  std::optional<std::variant<ScanReport, std::string>> outcome;  // guarded by lock
};

/// The program finders shared by the engine's areas, with two tables of the finders'
/// own, each under its own lock.
struct HostShared {
  std::shared_ptr<ProgramFinders> finders;
  std::mutex first_lock;
  std::map<std::string, std::string> first;
  std::mutex second_lock;
  std::map<std::string, std::string> second;
};

/// Wraps the finders with the two empty tables.
std::shared_ptr<HostShared> host_shared_new(std::shared_ptr<ProgramFinders> finders);

// ---- Run start (engine/run/checks.h, engine/run/env.h) ----
struct RunPacing;
struct LoginFailures;
std::shared_ptr<RunPacing> run_pacing_new();
std::shared_ptr<LoginFailures> login_failures_new();

/// A run's live status (null when the run is unknown), or the database's error.
using RunStatusLookup = std::function<Result<std::optional<SharedJson>>(int64_t run_id)>;

struct EngineContext {
  /// The data folder.
  std::string data;
  /// The hook program beside the running program; empty when unknown.
  std::string hook_program;
  /// The database; every operation locks it only for its own statements.
  std::shared_ptr<Db> db;
  /// Where secrets are kept.
  std::shared_ptr<SecretStore> secrets;
  /// The live status of a run.
  std::shared_ptr<const RunStatusLookup> run_status;
  /// Where the engine's events go (to the studio connections, or the studio's page).
  EventSink events;
  /// The first scan's outcome.
  std::shared_ptr<FirstScanState> first_scan;
  /// The program finders.
  std::shared_ptr<HostShared> finders;
  /// The lines to other computers' engines; null when this process keeps none.
  std::shared_ptr<ComputerLines> lines;
  /// The engine's open connections (the host state's list); null in a studio process.
  std::shared_ptr<HostConnList> connections;

  // ---- Fields other areas add (keep each in its own commented block) ----

  // ---- Run start (engine/run/checks.h, engine/run/env.h) ----
  /// When the last agent program started; program starts keep an interval between them.
  std::shared_ptr<RunPacing> pacing = run_pacing_new();
  /// Accounts whose sign-in was seen failing, until a start finds them signed in again.
  std::shared_ptr<LoginFailures> login_failures = login_failures_new();

  // ---- Live runs (run/live.h, run/queue.h) ----
  /// The registries of live runs with the queue's and the model changes' state; null in a
  /// process that drives no runs.
  std::shared_ptr<RunRegistries> runs;

  // ---- Request handling (host_request) ----
  /// This computer's id; requests `for` another computer are refused.
  std::string computer_id;
  /// The engine was started with --agent.
  bool agent = false;
  /// Set by the update restart while the engine starts again as its newer build.
  std::shared_ptr<std::atomic<bool>> restarting = std::make_shared<std::atomic<bool>>(false);
  /// When the engine stops for a new program after an update (ms since the epoch); 0: none.
  std::shared_ptr<std::atomic<int64_t>> restart_at_ms = std::make_shared<std::atomic<int64_t>>(0);
  /// Set once the engine's orderly stop has begun: later requests are refused.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);
  /// Set while a studio installer runs on this computer.
  std::shared_ptr<std::atomic<bool>> installer_running = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tv
