// Test helpers: whether a process still runs, as seen from outside it.
#pragma once

#include <chrono>
#include <cstdint>

namespace tv::test {

/// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...); '?' when it cannot be read.
char proc_state(uint32_t pid);
/// Runs and is not a zombie: a killed process its new parent has not collected counts as gone.
bool alive(uint32_t pid);
/// Waits (polling every 10 ms) until the process is gone or the limit passes.
bool gone_within(uint32_t pid, std::chrono::milliseconds limit);

}  // namespace tv::test
