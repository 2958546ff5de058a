// The checks and the pacing every start of an agent program shares: the permission mode a
// start asks for, the choice between Claude Code's stream and its own console window, and
// the pacing that keeps program starts at least an interval apart.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/base/refusal_text.h"

namespace tv {

struct EngineContext;

/// The time of the engine's last program start; absent until the first start. Starts
/// wait under `lock`, so that starts asked for together leave one after the other.
struct RunPacing {
  std::mutex lock;
  std::optional<std::chrono::steady_clock::time_point> last;  // guarded by lock
};

/// A fresh pacing slot (no start yet).
std::shared_ptr<RunPacing> run_pacing_new();

/// The monotonic clock and the sleep the pacing uses; tests give their own.
struct PaceClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::duration)> sleep;
};
/// The steady clock and std::this_thread::sleep_for.
PaceClock pace_clock_real();

/// Checks the permission mode a start asks for: an absent mode, or one that is blank,
/// "plan", "manual" or "default" after trimming, passes. Any other is `bad_request` with
/// "a session is started in one of [\"manual\", \"plan\"], not " and the trimmed mode.
std::expected<void, RunError> permission_mode_check(const std::optional<std::string>& permission_mode);

/// Whether the person asked for the program's sessions in a console window of their own:
/// the setting `cli.<program>.run` holds exactly "window". A missing value or a failed
/// read: no.
bool program_runs_in_window(EngineContext& ctx, std::string_view program);

/// Returns when a program may start: at least `interval` after the previous start of this
/// engine. The pacing lock is held while it sleeps.
void run_start_pace(EngineContext& ctx, std::chrono::steady_clock::duration interval);
/// The same on a given slot and clock.
void run_start_pace(RunPacing& pacing, std::chrono::steady_clock::duration interval, const PaceClock& clock);

}  // namespace tv
