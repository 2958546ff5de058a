// The hook self test: runs the very command that Claude Code would run for the first hook
// of the hook program in the settings file, feeds it a hook input marked with a fresh
// nonce, waits for it to end, imports the hook events and looks for the event with the
// nonce. It proves the installation end to end without a real agent session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tv {

class Db;

/// The hook program must end within this long.
inline constexpr int kHookTestWaitMs = 3000;

struct HookTestResult {
  bool started = false;
  std::optional<int32_t> exit_code;  // when it ended by itself in time
  uint64_t millis = 0;
  bool arrived = false;
  std::string error;  // the first problem met; empty when none
};

/// Runs the test against the settings file and the data folder. Never fails; every problem
/// ends up in `error`.
HookTestResult hooks_self_test(const std::string& settings_path, Db& db, const std::string& data_dir);

}  // namespace tv
