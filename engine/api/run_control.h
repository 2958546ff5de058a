// Run-control operations of the engine host: the operations that start, prompt, queue,
// steer, stop and inspect the runs on this computer, the owner's permission answers, and
// the host's own operations (pairing, phones, the agent window, leave, shutdown, restart).
// Starting, prompting, queueing, stopping a turn and the views of runs reach the run engine;
// the operations whose machinery is not built yet are refused `not_yet_built`.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "engine/api/operations.h"
#include "engine/base/json.h"
#include "engine/link/lines.h"

namespace tv {

struct EngineContext;

/// The records of run control's operations, each served by the run handler.
std::span<const Operation> run_control_operations();

/// Every operation name run control owns.
std::span<const std::string_view> run_control_names();

/// Whether run control owns the name (exact, case-sensitive comparison).
bool run_control_owns(std::string_view op);

/// Handles one run-control operation; absent when the name is not run control's (then
/// nothing was read or changed).
std::optional<RunControlOutcome> run_control_dispatch(const std::shared_ptr<EngineContext>& ctx, std::string_view op,
                                                      const Json& args);

}  // namespace tv
