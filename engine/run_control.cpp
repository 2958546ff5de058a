// Dispatch of the run-control operations by name.
#include "engine/run_control.h"

#include <array>

#include <nlohmann/json.hpp>

#include "engine/engine_context.h"

namespace tv {

namespace {

constexpr std::array<std::string_view, 42> kNames = {
    "ping",          "view",          "feed",           "live",          "start",
    "steer",         "close",         "leave",          "resume",        "prompt",
    "submit",        "answer",        "run_of",         "handoff",       "running",
    "stop_now",      "run_mode",      "shutdown",       "retry_now",     "stop_turn",
    "run_model",     "pair_open",     "face_show",      "retry_stop",    "hooks_take",
    "pair_state",    "pair_close",    "face_front",     "paired_list",   "relay_state",
    "queue_update",  "queue_resume",  "session_move",   "phones_state",  "update_finish",
    "queue_editing", "paired_forget", "continue_later", "stop_after_step", "session_context",
    "phones_autostart", "session_grant_end",
};

constexpr size_t kShortest = 4;
constexpr size_t kLongest = 17;

}  // namespace

std::span<const std::string_view> run_control_names() { return kNames; }

bool run_control_owns(std::string_view op) {
  // Names outside the owned lengths are never ours; skip the table for them.
  if (op.size() < kShortest || op.size() > kLongest) return false;
  for (std::string_view name : kNames) {
    if (name.size() == op.size() && name == op) return true;
  }
  return false;
}

std::optional<RunControlOutcome> run_control_dispatch(const std::shared_ptr<EngineContext>& ctx, std::string_view op,
                                                      const Json& args) {
  (void)ctx;
  (void)args;
  if (!run_control_owns(op)) return std::nullopt;
  // The run engine and the host's own operations are not built yet.
  return std::unexpected(Refused::not_yet_built("request '" + std::string(op) + "'"));
}

}  // namespace tv
