// Stopping the engine, and the sessions nobody is there to see: releasing prompts that a
// departed studio was editing, ending sessions that sit idle after the studio left,
// stopping every session when the engine stops, and the stop sequence itself, which the
// periodic loop runs last.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"

namespace tv {

class Db;
struct RunRegistries;

/// Clears the editing mark of every queued prompt; the number of rows changed, or the
/// database's error.
Result<int> queue_editing_clear(Db& db);

/// The ids of the Claude Code console-window runs, the Codex runs and the Grok runs, each
/// copied under its table's lock, ascending. Empty when none is live.
std::vector<int64_t> window_run_ids(RunRegistries& runs);
std::vector<int64_t> codex_run_ids(RunRegistries& runs);
std::vector<int64_t> grok_run_ids(RunRegistries& runs);

/// Ends the sessions that are idle after the studio left: stream runs between turns get
/// their input closed, idle Codex and Grok runs are ended. Sessions in a turn, waiting for
/// a retry or for a helper's return, and console-window runs are left alone.
void idle_sessions_end(RunRegistries& runs);

/// The steps of the stop sequence, each supplied by the part of the host that owns it.
/// An empty step is skipped; the sequence always reaches its end.
struct StopSteps {
  /// Ends the local listener and refuses every later request as stopping.
  std::function<void()> listening_end;
  /// Withdraws the LAN announcement.
  std::function<void()> lan_withdraw;
  /// live_runs_stop_all.
  std::function<void()> runs_stop_all;
  /// True once no session of any live-run table is left.
  std::function<bool()> runs_gone;
  /// Shuts the open connections down and waits (at most `threads_limit`) for the engine's
  /// threads to end; the threads still running are reported.
  std::function<void()> threads_end;
  std::chrono::milliseconds threads_limit{2000};
  /// Clears the tray's title and removes its icon.
  std::function<void()> tray_remove;
  /// Deletes engine.json when it still names this engine.
  std::function<void()> engine_file_remove;
  /// Releases the keep-awake request when one is held.
  std::function<void()> awake_release;
  /// Drops the engine notices' watch.
  std::function<void()> notice_watch_drop;
  /// Releases the shared records the loop held.
  std::function<void()> release_shared;
  /// The last step, once no thread of the engine works on the database any more: writes
  /// the write-ahead log into the database file and closes it (db_close_at_stop).
  std::function<void()> database_close;
  /// How long to wait for the sessions to go, and how often to look.
  std::chrono::milliseconds wait_limit{5000};
  std::chrono::milliseconds wait_step{50};
};

/// Runs the stop sequence in its fixed order: listening ends and later requests are
/// refused, announcement, sessions (waiting at most wait_limit for them to go), the
/// connections and threads, tray, engine.json, keep-awake and notices, shared records,
/// and last the database.
void engine_stop(StopSteps& steps);

/// Deletes engine.json of the data folder when it can be read and its token is exactly
/// `token`; a file another engine wrote meanwhile is left alone. True when deleted.
bool engine_file_remove_if_ours(const std::string& data_dir, std::string_view token);

}  // namespace tv
