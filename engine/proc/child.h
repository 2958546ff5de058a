// The child program runner: every area that runs an outside program and reads what it
// prints starts it through child_start_in_job. The program runs in a job of its own that
// ends it and everything it started when the owner drops the RunningChild; its output
// arrives line by line on a channel, followed by one End message.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/base/error.h"
#include "engine/proc/channel.h"
#include "engine/proc/start.h"
#include "platform/process.h"

namespace tv {

inline constexpr int kStdout = 0;
inline constexpr int kStderr = 1;
inline constexpr size_t kStderrTailLines = 20;
/// A line of a child's output is handed on whole up to this size; a longer one comes as
/// its first kChildLineLimit bytes, not `whole`, and the rest of it is dropped.
inline constexpr size_t kChildLineLimit = size_t{16} << 20;

/// One message of a child's line channel.
struct ChildMessage {
  /// A line without its "\n" and one "\r" before it; invalid UTF-8 replaced by U+FFFD.
  /// `whole` is false for a last piece that had no "\n".
  struct Line {
    std::string text;
    int stream = kStdout;
    bool whole = true;
  };
  /// Sent once after the program ended; `drained` when both readers had finished by then.
  struct End {
    bool exit_known = false;
    int32_t exit_code = 0;
    bool drained = false;
  };
  std::variant<Line, End> value;
};

enum class ChildState { running, exited, unknown };

struct ChildEnd {
  ChildState state = ChildState::running;
  int32_t exit_code = 0;
};

/// What the runner's threads record for the owner.
class ChildOutput {
 public:
  explicit ChildOutput(std::chrono::steady_clock::time_point start) : started(start) {}

  const std::chrono::steady_clock::time_point started;
  /// Milliseconds from the start to the last read that brought bytes on either stream; 0
  /// until then.
  std::atomic<int64_t> last_output_ms{0};

  /// The last 20 lines of standard error, oldest first.
  std::vector<std::string> stderr_tail() const;
  void stderr_tail_add(std::string line);
  ChildEnd end() const;
  void end_set(ChildEnd end);

 private:
  mutable std::mutex tail_lock_;
  std::deque<std::string> tail_;
  mutable std::mutex end_lock_;
  ChildEnd end_;
};

/// The write end of the program's standard input, under its own lock.
class ChildInput {
 public:
  ChildInput() = default;
  explicit ChildInput(platform::UniqueFd fd);
  /// Writes all bytes; "input is closed" once closed, else the system's error.
  Result<void> write(std::string_view bytes);
  /// Closes the input (the program reads its end); nothing when already closed.
  void close();
  bool is_open() const;
  /// Takes the descriptor out (for an owner that keeps it under its own lock); the input
  /// counts as closed afterwards.
  platform::UniqueFd take();

 private:
  struct State {
    std::mutex lock;
    platform::UniqueFd fd;
  };
  std::unique_ptr<State> s_ = std::make_unique<State>();
};

/// The last processor-time reading of a job.
struct CpuSample {
  std::chrono::steady_clock::time_point at;
  std::chrono::nanoseconds total{0};
  bool known = false;  // whether `share` holds a value
  float share = 0;     // percent of one processor
};

/// A CpuSample under its own lock.
class ChildCpu {
 public:
  explicit ChildCpu(CpuSample first = {}) : s_(std::make_unique<State>()) { s_->sample = first; }
  /// Runs f(CpuSample&) under the lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard g(s_->lock);
    return std::forward<F>(f)(s_->sample);
  }

 private:
  struct State {
    std::mutex lock;
    CpuSample sample;
  };
  std::unique_ptr<State> s_;
};

/// A started program. Dropping it ends every process still in its job.
struct RunningChild {
  std::shared_ptr<ChildOutput> output;
  platform::Job job;
  ChildInput input;
  ChildCpu cpu;
  uint32_t pid = 0;
  Receiver<ChildMessage> lines;
};

/// Hands each line of the child's standard output to `line`, in order, until the output
/// ends (lines of its error output are skipped); the end of the program when it was seen.
std::optional<ChildMessage::End> child_stdout_read(RunningChild& child, const std::function<void(const std::string&)>& line);

/// The process-wide spawn lock: children are created under its write side; code that
/// makes a descriptor which must not leak into a child does so under its read side.
std::shared_mutex& spawn_lock();

/// Starts the program in a job of its own with piped standard streams, and the threads
/// "proc-out-<pid>", "proc-err-<pid>" and "proc-wait-<pid>". Nothing is left running after
/// a refusal.
std::expected<RunningChild, ProgramStartError> child_start_in_job(const ChildProgram& request);

/// Lets a stopped process go on (SIGCONT). Programs start running on Linux, so the runner
/// itself never needs it. Error: "the new program could not be woken".
Result<void> process_threads_resume(uint32_t pid);

/// The live processes of the job as (program file name, pid); empty when none is left.
std::vector<platform::JobProcess> job_processes_list(const platform::Job& job);

/// Ends every process of the job (SIGKILL: Linux cannot choose another process's exit
/// code); the system's error when that fails.
Result<void> job_object_terminate(const platform::Job& job);

}  // namespace tv
