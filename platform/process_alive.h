// Whether a process id names a running process (of any user), which program it runs, and a
// hold on a process that is not this one's child (its end, and ending it and its group).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "engine/base/error.h"

namespace tv::platform {

/// True when the process runs, also when it belongs to another user; false for ids that
/// name no single process (0, or too large to be one).
bool process_alive(uint32_t pid);

/// The path of the program file the process runs; a file replaced since it started still
/// counts under its path. Absent when the process is gone or not this user's to look at.
std::optional<std::string> process_program_path(uint32_t pid);

/// This process's own program file, as process_program_path gives it.
std::optional<std::string> own_program_path();

/// A hold on a running process that need not be this process's child. While it is held,
/// the process's id cannot name another process to it: asking for its end and ending it
/// always reach the process the hold was made for.
class ProcessHold {
 public:
  ProcessHold() = default;
  ~ProcessHold();
  ProcessHold(ProcessHold&& other) noexcept : pid_(std::exchange(other.pid_, 0)), fd_(std::exchange(other.fd_, -1)) {}
  ProcessHold& operator=(ProcessHold&& other) noexcept;
  ProcessHold(const ProcessHold&) = delete;
  ProcessHold& operator=(const ProcessHold&) = delete;

  uint32_t pid() const { return pid_; }
  /// A second hold on the same process (an empty hold for an empty one); the system's
  /// error when the descriptor cannot be copied.
  Result<ProcessHold> copy() const;
  /// Waits up to `limit` (zero: not at all) for the process to end; true once it ended,
  /// also when no process is held or the question fails.
  bool ended_within(std::chrono::milliseconds limit) const;
  /// Ends the process with SIGKILL and, while it still leads its process group, the rest
  /// of that group. A process that already ended counts as ended; the system's error
  /// otherwise.
  Result<void> kill_group() const;

 private:
  friend Result<ProcessHold> process_hold(uint32_t pid);
  uint32_t pid_ = 0;
  int fd_ = -1;
};

/// A hold on the running process `pid`; the system's error when there is no such process
/// or it cannot be held.
Result<ProcessHold> process_hold(uint32_t pid);

}  // namespace tv::platform
