// Whether a process id names a running process (of any user), and which program it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tv::platform {

/// True when the process runs, also when it belongs to another user; false for ids that
/// name no single process (0, or too large to be one).
bool process_alive(uint32_t pid);

/// The path of the program file the process runs; a file replaced since it started still
/// counts under its path. Absent when the process is gone or not this user's to look at.
std::optional<std::string> process_program_path(uint32_t pid);

/// This process's own program file, as process_program_path gives it.
std::optional<std::string> own_program_path();

}  // namespace tv::platform
