// A program started for a test with piped standard streams and spoken to in lines, as the
// agent programs' stream protocols are: lines go in on standard input, output lines are
// collected by a thread and waited for with a time limit. Dropping it ends the program and
// everything it started.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace tv::test {

class LineProgram {
 public:
  /// Starts the program in its own process group; a failed start is a failed assertion and
  /// gives nullptr.
  static std::unique_ptr<LineProgram> start(const platform::SpawnRequest& request);
  ~LineProgram();
  LineProgram(const LineProgram&) = delete;
  LineProgram& operator=(const LineProgram&) = delete;

  uint32_t pid() const { return pid_; }

  /// Writes the line and a line end to the program's input; false when it cannot.
  bool send(std::string_view line);
  /// Closes the program's input (its end of input).
  void close_input();

  /// The next output line not taken yet; absent on time-out or when the output ended.
  std::optional<std::string> next_line(std::chrono::milliseconds limit);
  /// Takes output lines until one satisfies `wanted` and gives it; absent as next_line.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& wanted,
                                       std::chrono::milliseconds limit);
  /// Every output line so far, taken or not.
  std::vector<std::string> lines() const;
  /// Standard error so far.
  std::string error_text() const;

  /// Waits for the program to end and its output to be read to the end; its exit code
  /// (128 + signal when killed), absent when it has not ended by the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  /// Sends a signal to the program alone.
  void signal(int number);

 private:
  LineProgram() = default;

  platform::Spawned spawned_;
  uint32_t pid_ = 0;
  std::thread out_thread_;
  std::thread err_thread_;
  std::thread exit_thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> all_;
  std::deque<std::string> unread_;
  std::string error_;
  bool output_ended_ = false;
  bool error_ended_ = false;
  std::optional<int> exit_code_;
};

/// The built fake-claude program.
std::string fake_claude_path();

/// "NAME=value" entries for SpawnRequest::env.
std::vector<std::string> env_entries(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tv::test
