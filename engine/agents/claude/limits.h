// The run limits at Claude Code's assistant lines: the tokens, model calls and tool calls
// one line of its stream brings, counted and checked by the run floor's limits.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/run/limits.h"

namespace tv {

struct ClaudeMessage;

/// Everything the limits ask at one assistant line of a Claude Code run (a `said`
/// message): nothing for the model "<synthetic>" or unless watched; else its tokens
/// counted, the checks of a model call when the line begins one (run_limit_check when it
/// continues one), then, while none is reached, the checks of each of its tool calls. The
/// limit reached, if any: the caller then takes run_limit_spent_json and, after letting
/// the run lock go, calls run_limit_stop.
std::optional<LimitKind> run_limits_assistant(RunSpend& spend, const ClaudeMessage& message, int64_t now_ms);

}  // namespace tv
