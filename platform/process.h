// Child processes and the jobs they run in. A job is one started program together with
// everything it starts: it can be listed, ended as a whole, and ends when its handle is
// dropped. On Linux a job is the child's own process group plus any descendant that left
// that group.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/error.h"

namespace tv::platform {

/// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Closes the descriptor now (nothing when there is none).
  void reset();

  /// Writes every byte, retrying after interruptions and short writes. The system's error
  /// text when a write fails (a reader that went away gives an error, never a signal, once
  /// `sigpipe_ignore` ran).
  Result<void> write_all(std::string_view bytes) const;
  /// Reads what is there, up to `size` bytes, retrying after interruptions; 0 at the end of
  /// the stream; the system's error text when the read fails.
  Result<size_t> read_some(char* buffer, size_t size) const;

 private:
  int fd_ = -1;
};

/// A pipe that wakes a writer waiting in fd_write_or_wake; made with O_CLOEXEC.
class WakePipe {
 public:
  /// The pipe, or the system's error.
  static Result<WakePipe> make();
  /// Wakes every present and later wait (it stays signalled).
  void wake() const;
  int wait_fd() const { return read_.get(); }

 private:
  UniqueFd read_;
  UniqueFd write_;
};

/// Puts the descriptor into non-blocking mode; the system's error when that fails.
Result<void> fd_nonblocking_set(const UniqueFd& fd);

/// Waits until `fd` (non-blocking) takes some of `bytes` or `wake` is signalled, and writes
/// what it takes: the count written, 0 when woken first, or the system's error (a reader
/// that went away gives an error, never a signal, once `sigpipe_ignore` ran).
Result<size_t> fd_write_or_wake(const UniqueFd& fd, std::string_view bytes, const WakePipe& wake);

/// One process of a job: the file name of its program and its id.
struct JobProcess {
  std::string name;
  uint32_t pid = 0;
  bool operator==(const JobProcess&) const = default;
};

/// How a process ended: `known` is false when its end could not be read. A process killed
/// by a signal reports 128 plus the signal's number, as shells do.
struct ProcessExit {
  bool known = false;
  int32_t code = 0;
};

/// A started program and its process group. Dropping it ends every process of the job
/// (SIGKILL to the group and to descendants that left it) and collects the program's exit,
/// so the group's id cannot be handed to an unrelated process while the handle lives.
class Job {
 public:
  Job() = default;
  ~Job();
  Job(Job&& other) noexcept;
  Job& operator=(Job&& other) noexcept;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  /// The program's process id, which is also the id of its process group; 0 for no job.
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }
  bool valid() const { return pid_ > 1; }

  /// Ends every process of the job with SIGKILL (Linux has no chosen exit code for another
  /// process). A job with nothing left in it counts as ended; the system's error otherwise.
  Result<void> terminate() const;
  /// The live processes of the job, the program first when it still runs; empty when
  /// nothing is left or /proc cannot be read.
  std::vector<JobProcess> processes() const;
  /// Processor time (user plus system) of the job's processes, including children they
  /// already collected; zero when nothing can be read. Time of processes that ended and
  /// were collected by a process outside the job is not counted.
  std::chrono::nanoseconds cpu_time() const;

 private:
  friend struct Spawner;
  void close();
  int pid_ = 0;
  int pidfd_ = -1;
};

/// Waits for the program of a job to end, from any thread, without collecting it (its Job
/// does that), so that the job keeps its group's id reserved.
class ProcessWatch {
 public:
  ProcessWatch() = default;
  explicit ProcessWatch(UniqueFd pidfd) : pidfd_(std::move(pidfd)) {}
  /// Blocks until the program ended; known false when waiting failed (for example because
  /// the job was dropped and collected the program first).
  ProcessExit wait() const;

 private:
  UniqueFd pidfd_;
};

/// What to start. `program` is the file to run, best as an absolute path (the child changes
/// to `folder` before it runs it); `argv` starts with the program's name; `env` is the whole
/// environment as "NAME=value" entries. None of the texts may hold a NUL byte.
struct SpawnRequest {
  std::string program;
  std::vector<std::string> argv;
  std::string folder;
  std::vector<std::string> env;
};

/// A started program: its job, a watch on its end, and the parent's ends of the three pipes
/// that are its standard input, output and error.
struct Spawned {
  Job job;
  ProcessWatch watch;
  UniqueFd input;
  UniqueFd output;
  UniqueFd error;
  uint32_t pid = 0;
};

/// Starts the program in a new process group of its own, with piped standard streams, no
/// other inherited descriptor, default signal handling, and SIGKILL when the engine ends.
/// Returns only after the program replaced the child (or failed to); the error text is the
/// system's reason ("No such file or directory", ...).
Result<Spawned> process_spawn(const SpawnRequest& request);

/// Sends SIGCONT to the process; the system's error text when that fails.
Result<void> process_continue(uint32_t pid);

/// Makes writes to a pipe whose reader went away fail with an error instead of ending the
/// program with SIGPIPE. Safe to call any number of times.
void sigpipe_ignore();

/// The "NAME=value" entries of this process's environment as (name, value) pairs, in order;
/// entries without "=" after their first character are left out.
std::vector<std::pair<std::string, std::string>> environment_pairs();

/// True when the path names something the current user may execute.
bool file_executable(const std::string& path);

/// The system's text for an error number.
std::string system_error_text(int error_number);

}  // namespace tv::platform
