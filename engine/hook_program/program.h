// The hook program's body: the command line, the watchdog that ends every mode but the
// helper mode 180 ms after the start, the bounded read of standard input, and the dispatch
// into the guard, the status line, the helper verbs and the plain event record.
#pragma once

#include <string>
#include <vector>

#include "engine/hook_program/record.h"

namespace tv {

/// Runs one call of the hook program and gives its exit code: 0 in every mode but the
/// helper mode, whatever failed.
int run_hook_program(const std::vector<std::string>& args);

/// The whole standard input, or the empty text when it has not ended 150 ms after `start`,
/// fell silent for 80 ms between its first bytes and its end, or could not be read to its end. At most kHookInputLimit
/// bytes plus one read are kept; once past that limit they are returned at once, while a
/// thread of their own reads and drops the rest.
std::string read_input_with_timeout(HookClock::time_point start);

}  // namespace tv
