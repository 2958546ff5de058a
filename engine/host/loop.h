// The engine's periodic loop. Once the start-up has started everything, its thread ticks
// every 250 ms until the engine stops: it keeps the computer awake while sessions work,
// takes in the hook program's events, notices whether a studio is connected, ends idle
// sessions after the studio has gone and stops the engine when nobody needs it, reports
// helper sessions, continues sessions after a usage limit, restarts after an update and
// refreshes the announcement, the tray and the notices. The duties themselves live in
// their own modules; this one decides when each runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/host/stop.h"
#include "platform/keep_awake.h"

namespace tv {

class Db;
struct HostState;

/// The loop's durations. The start record gives the last three; tests shorten them all.
struct LoopTimes {
  /// One pass of the loop.
  std::chrono::milliseconds tick{250};
  /// How long an engine that serves a local studio goes on without one.
  std::chrono::milliseconds alone_stop_after{20'000};
  /// How long after the last studio left the idle sessions are ended.
  std::chrono::milliseconds studio_gone_after{120'000};
  /// How long the computer stays awake after the last working session, by default.
  std::chrono::milliseconds awake_after{600'000};
};

/// What the start-up hands the loop besides the host state.
struct LoopConfig {
  LoopTimes times;
  /// The running program's path; the engine notices run only when it is given.
  std::optional<std::string> program_path;
  /// Takes in the hook program's event files (once a second); unset: nothing is taken in.
  std::function<void()> hook_events_take;
  /// The tray: hidden while a studio is present, its title on the passes without one
  /// (shown or not), removed at the stop; unset: no tray.
  std::function<void()> tray_hide;
  std::function<void(bool shown)> tray_title;
  std::function<void()> tray_remove;
  /// The LAN announcement: refreshed every eighth pass, withdrawn at the stop; unset: the
  /// start-up made none.
  std::function<void()> lan_refresh;
  std::function<void()> lan_withdraw;
};

/// A settings key that, when it holds a positive whole number of milliseconds, replaces
/// the time an engine goes on without a studio (read once when the loop starts). Lets a
/// test see an engine stop by itself without waiting 20 seconds.
inline constexpr std::string_view kAloneStopSetting = "engine.alone_stop_ms";

/// Runs the loop on the calling thread until the engine stops, then the stop sequence.
/// Returns when the engine has stopped; the caller then releases the engine lock.
void host_loop(HostState& host, const LoopConfig& config);

// ---- The loop over injectable parts (the engine's own wiring is host_loop) ----

/// Keep-awake state of the loop: the held request and when a session last worked.
struct AwakeState {
  std::unique_ptr<platform::AwakeRequest> request;
  std::optional<std::chrono::steady_clock::time_point> last_working;
};

/// Makes a keep-awake request (platform::keep_awake_request in the engine).
using AwakeMaker = std::function<Result<std::unique_ptr<platform::AwakeRequest>>()>;

/// The reason the keep-awake request gives.
inline constexpr std::string_view kAwakeReason = "Tollivane: a session is working";

/// The grace time after the last working second: the setting awake.minutes when it reads
/// as a whole number (clamped to 0..240 minutes), else `fallback`.
std::chrono::milliseconds awake_grace(const std::optional<std::string>& minutes_setting,
                                      std::chrono::milliseconds fallback);

/// One second of keep-awake: takes or keeps the request while `working`, keeps it through
/// the grace time, releases it afterwards or at once when the setting awake is "off".
/// `db` may be null (settings then read as absent). Returns whether a request is held.
bool keep_awake_step(AwakeState& state, bool working, Db* db, std::chrono::milliseconds default_grace,
                     std::chrono::steady_clock::time_point now, const AwakeMaker& make);

/// The parts of the engine one pass of the loop uses. Empty functions are skipped (and
/// read as false or empty); flag pointers must be set.
struct LoopHooks {
  // Host flags, set by other threads and read here without locks.
  bool agent = false;           // started for an agent computer: never stops by itself
  bool phones_allowed = false;  // only local connections count as a studio
  std::atomic<bool>* studio_left = nullptr;
  std::atomic<bool>* stop = nullptr;
  std::atomic<bool>* keeping_awake = nullptr;
  std::atomic<bool>* phones_present = nullptr;
  std::atomic<int64_t>* restart_at_ms = nullptr;

  /// The database (settings, edited prompts); may be null in tests.
  std::shared_ptr<Db> db;
  /// The data folder, for the trace line.
  std::string data;
  /// Whether TOLLIVANE_HOST_TRACE was set when the loop started.
  bool trace = false;

  /// Whether a studio is connected (local connections only with phones_allowed).
  std::function<bool()> studio_present;
  /// The numbers of the open connections (trace line).
  std::function<std::vector<uint64_t>()> connection_numbers;
  /// The four live-run tables: stream runs, console-window runs, Codex, Grok.
  std::function<std::vector<int64_t>()> live_ids, window_ids, codex_ids, grok_ids;
  /// A listed run works (or, on an agent engine, waits for input), or a project folder
  /// moved within the last 90 seconds.
  std::function<bool()> runs_working;
  /// A transfer to or from another computer, or a studio installation, is under way.
  std::function<bool()> busy;
  /// A paired phone wants this engine.
  std::function<bool()> paired_phones_present;

  std::function<void()> studio_install_report;
  std::function<void()> hook_events_take;
  std::function<void()> helpers_report;
  std::function<void()> limit_continue_scan;
  std::function<void(int64_t now_s)> resume_after_limit_scan;
  /// Refreshes the LAN announcement; empty when none was started.
  std::function<void()> lan_refresh;
  /// The update-restart step (an agent engine, every 5 seconds while no restart is due).
  std::function<void()> update_restart;
  /// Sends the next queued prompt of every live stream run (after edited prompts were released).
  std::function<void()> queue_send_next_all;
  /// Ends the idle sessions (idle_sessions_end).
  std::function<void()> idle_sessions_end;
  /// Tray: hide the icon while a studio is present; title shown or not.
  std::function<void()> tray_hide;
  std::function<void(bool shown)> tray_title;
  /// Engine notices: drop their state while a studio is present; one pass otherwise.
  std::function<void()> notice_watch_clear;
  std::function<void()> notice_pass;

  /// Makes keep-awake requests.
  AwakeMaker awake_make;
  /// The stop sequence's steps; the loop adds the keep-awake release itself.
  StopSteps stop_steps;
};

/// Runs passes until the stop flag is set (or the loop decides to stop), then the stop
/// sequence. `times` paces everything, so tests run it in a fraction of a second.
void loop_run(LoopHooks& hooks, const LoopTimes& times);

}  // namespace tv
