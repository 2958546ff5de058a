// Test helpers: whether a process still runs, as seen from outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/process.h"
#include "tests/support/temp_dir.h"

namespace tv::test {

/// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...); '?' when it cannot be read.
char proc_state(uint32_t pid);
/// Runs and is not a zombie: a killed process its new parent has not collected counts as gone.
bool alive(uint32_t pid);
/// Waits (polling every 10 ms) until the process is gone or the limit passes.
bool gone_within(uint32_t pid, std::chrono::milliseconds limit);

/// A process that sleeps under the program file name `name` (a copy of sleep in a folder of
/// its own), so that /proc/<pid>/exe names a file of that name; ended when dropped.
class NamedSleeper {
 public:
  explicit NamedSleeper(const std::string& name);
  uint32_t pid() const { return spawned_ ? spawned_->pid : 0; }

 private:
  TempDir dir_;
  std::optional<platform::Spawned> spawned_;
};

}  // namespace tv::test
