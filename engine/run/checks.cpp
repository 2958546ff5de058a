// Start checks and pacing of the agent programs.
#include "engine/run/checks.h"

#include <thread>

#include "engine/base/text.h"
#include "engine/core/context.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"

namespace tv {

std::shared_ptr<RunPacing> run_pacing_new() { return std::make_shared<RunPacing>(); }

PaceClock pace_clock_real() {
  return PaceClock{
      [] { return std::chrono::steady_clock::now(); },
      [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); },
  };
}

std::expected<void, RunError> permission_mode_check(const std::optional<std::string>& permission_mode) {
  if (!permission_mode) return {};
  std::string_view mode = text_trim(*permission_mode);
  // "default" passes as well, although the sentence names only the two modes a person picks.
  if (mode.empty() || mode == "plan" || mode == "manual" || mode == "default") return {};
  return std::unexpected(
      Refused::bad_request("a session is started in one of [\"manual\", \"plan\"], not " + std::string(mode)));
}

bool program_runs_in_window(EngineContext& ctx, std::string_view program) {
  if (!ctx.db) return false;
  auto value = settings_get(*ctx.db, "cli." + std::string(program) + ".run");
  return value && *value && **value == "window";
}

void run_start_pace(RunPacing& pacing, std::chrono::steady_clock::duration interval, const PaceClock& clock) {
  std::lock_guard g(pacing.lock);
  if (pacing.last) {
    auto elapsed = clock.now() - *pacing.last;
    if (elapsed < std::chrono::steady_clock::duration::zero()) elapsed = {};
    // Sleeping with the lock held is the point: a second start waits for this one.
    if (elapsed < interval) clock.sleep(interval - elapsed);
  }
  pacing.last = clock.now();
}

void run_start_pace(EngineContext& ctx, std::chrono::steady_clock::duration interval) {
  static const PaceClock real = pace_clock_real();
  if (!ctx.pacing) return;
  run_start_pace(*ctx.pacing, interval, real);
}

}  // namespace tv
