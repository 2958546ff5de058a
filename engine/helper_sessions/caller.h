// The session that runs a helper command: its run, what it works with now and its title,
// found only while the engine drives it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/run/env.h"
#include "engine/run/live.h"
#include "engine/run/store.h"

namespace tv {

struct EngineContext;
struct RunRegistries;

/// What a live run works with now.
struct LiveSettings {
  ModelChoice now;                                        // model, effort and speed in force
  std::vector<std::pair<std::string, std::string>> env;  // the extra variables it was started with
  PermitScope scope;
};

/// The live settings of a Claude Code stream, Codex or Grok run; none when it is not live.
std::optional<LiveSettings> live_run_settings(RunRegistries& runs, int64_t run_id);

/// The calling session of a helper command.
struct HelperContext {
  AgentRun run;
  LiveSettings live;
  std::string title;
};
using HelperCaller = HelperContext;

/// The caller, or the sentence that refuses it: a run that ended or is not live, or one
/// whose program has not named its session yet.
std::expected<HelperCaller, std::string> helper_info_for_run(EngineContext& ctx, int64_t run_id);

}  // namespace tv
