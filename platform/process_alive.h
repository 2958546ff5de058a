// Whether a process id names a running process (of any user).
#pragma once

#include <cstdint>

namespace tv::platform {

/// True when the process runs, also when it belongs to another user; false for ids that
/// name no single process (0, or too large to be one).
bool process_alive(uint32_t pid);

}  // namespace tv::platform
