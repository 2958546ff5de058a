// The calling session of a helper command.
#include "engine/helper_sessions/caller.h"

#include "engine/run/helpers.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"

namespace tv {

namespace {

constexpr const char* kCallerGone =
    "The studio does not run this session any more, so it can open no helper for it.";

}  // namespace

std::optional<LiveSettings> live_run_settings(RunRegistries& runs, int64_t run_id) {
  auto live = live_run_find(runs, run_id);
  if (!live || live->not_driven()) return std::nullopt;
  return LiveSettings{run_effective_settings(live->settings), live->options.env, live->scope};
}

std::expected<HelperCaller, std::string> helper_info_for_run(EngineContext& ctx, int64_t run_id) {
  if (!ctx.db || !ctx.runs) return std::unexpected(kCallerGone);
  auto run = run_get(*ctx.db, run_id);
  if (!run || !*run || (*run)->ended_at) return std::unexpected(kCallerGone);
  auto live = live_run_settings(*ctx.runs, run_id);
  if (!live) return std::unexpected(kCallerGone);
  if ((*run)->native_id.empty())
    return std::unexpected("This session has no name of its CLI yet. Try again in a moment.");
  std::string title = run_session_title(*ctx.db, **run);
  return HelperCaller{std::move(**run), std::move(*live), std::move(title)};
}

}  // namespace tv
