// A real engine process for tests: `tollivane --engine --data <folder>` started from the
// built program, waited for until its engine.json names it, and stopped with SIGTERM.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/link/engine_file.h"

namespace tv::test {

class EngineProcess {
 public:
  /// Starts the engine for the data folder with the extra arguments. The child runs
  /// without the session bus, so its secrets go to the file vault inside the folder.
  /// Aborts the test (a failed assertion) when the program cannot be started.
  /// With `stderr_file`, the child's standard error goes to that file.
  static std::unique_ptr<EngineProcess> start(const std::string& data, const std::vector<std::string>& extra = {},
                                              const std::string& stderr_file = {});
  /// Kills the process when it still runs.
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& data() const { return data_; }

  /// Waits until engine.json names this process; absent when the limit passed first or
  /// the process ended.
  std::optional<EngineInfo> wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(15));
  /// Waits for the process to end; its exit code (-1 for a signal), absent on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(15));
  /// Sends SIGTERM and waits for the end; the exit code as wait_exit.
  std::optional<int> stop(std::chrono::milliseconds limit = std::chrono::seconds(15));
  /// Sends SIGKILL and reaps the process.
  void kill_hard();
  bool running();

 private:
  EngineProcess(pid_t pid, std::string data) : pid_(pid), data_(std::move(data)) {}
  pid_t pid_ = -1;
  std::string data_;
  std::optional<int> exit_code_;
};

}  // namespace tv::test
