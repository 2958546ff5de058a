// Starting a program that outlives this one: in a session of its own, its standard streams
// on the null device, never waited for.
#pragma once

#include <string>
#include <vector>

#include "engine/base/error.h"

namespace tv::platform {

/// Starts `program` with `argv` (argv[0] first) in this process's folder and environment,
/// detached by setsid and a double fork. The error is the system's reason when the program
/// could not be started (also when it could not be executed).
Result<void> process_start_detached(const std::string& program, const std::vector<std::string>& argv);

}  // namespace tv::platform
