// The records of live agent runs as the engine host keeps them in its run registries, and
// the run services the host calls on them. The drivers of the agent programs own these
// records and extend them; what is here is what the host itself reads and sets when the
// studio leaves or the engine stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "engine/error.h"
#include "platform/process.h"

namespace tv {

class Db;
struct RunRegistries;

/// A live Claude Code run of the stream protocol.
struct ClaudeLiveRun {
  std::mutex lock;
  bool turn = false;    // a prompt was sent or a permission answered: a turn is under way
  bool busy = false;    // the program is producing output
  bool ending = false;  // the run is being ended on purpose
  std::optional<int64_t> stop_asked_ms;  // when a stop was asked
  bool stop_asked = false;

  std::mutex input_lock;
  platform::UniqueFd input;  // the program's standard input, while held

  platform::Job job;  // the program and everything it started
};

/// A Claude Code run shown in a console window.
struct ClaudeWindowRun {
  std::mutex lock;
  std::optional<platform::Job> process;  // taken out (and closed) once terminated
};

/// A live Codex or Grok run.
struct CodexLiveRun {
  std::atomic<bool> turn{false};
  platform::Job job;
};
struct GrokLiveRun {
  std::atomic<bool> turn{false};
  platform::Job job;
};

/// A pending retry of a run after a usage limit.
struct RetryState {
  int64_t at_s = 0;
};

/// The number of helpers that wait for the run (a waiting helper keeps its session alive);
/// the database's error.
Result<int64_t> helpers_waiting_count(Db& db, int64_t run_id);
/// Whether a retry is pending for the run.
bool retry_pending(RunRegistries& runs, int64_t run_id);
/// Removes the run from its live table and stops its program.
void codex_run_end(RunRegistries& runs, int64_t run_id);
void grok_run_end(RunRegistries& runs, int64_t run_id);

}  // namespace tv
