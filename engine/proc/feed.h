// The writer of a program's standard input: callers queue whole messages and return at
// once; the thread "in-<name>" writes them out in order. A program that stops reading
// fills the queue up to its limit, after which further messages are refused, so it can
// never hold up the caller, the run's other work or the engine's stop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "engine/base/error.h"
#include "platform/process.h"

namespace tv {

class ProgramFeed {
 public:
  /// Bytes that may wait for the program; a message past this is refused.
  static constexpr size_t kQueueLimit = 64u << 20;

  ProgramFeed() = default;
  /// Ends the writer: what is still queued is dropped and the input closed.
  ~ProgramFeed();
  ProgramFeed(const ProgramFeed&) = delete;
  ProgramFeed& operator=(const ProgramFeed&) = delete;

  /// Takes the input descriptor and starts the writer thread; the error says why it could
  /// not (the descriptor is closed then). A feed that was open is ended first.
  Result<void> open(platform::UniqueFd input, std::string thread_name, size_t limit = kQueueLimit);
  /// Queues the bytes; "input is closed" after close/abort or a failed write, "the program
  /// does not take its input" when the queue is full. Never waits for the program.
  Result<void> send(std::string bytes);
  /// Lets the writer finish what is queued, then closes the input (the program sees its end).
  void close();
  /// Drops what is queued and closes the input now.
  void abort();
  /// Waits for the writer thread to end (after close or abort; also when the program ended).
  void join();
  /// True while messages are taken.
  bool is_open() const;
  /// Bytes waiting to be written.
  size_t queued() const;

 private:
  void write_loop();

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;  // guarded by lock_
  size_t queued_ = 0;              // guarded by lock_
  size_t limit_ = kQueueLimit;
  bool accepting_ = false;         // guarded by lock_
  bool closing_ = false;           // guarded by lock_: write the rest, then close
  bool aborted_ = false;           // guarded by lock_
  std::string error_;              // guarded by lock_: the write that failed
  platform::UniqueFd fd_;          // the writer's alone once open() returned
  std::shared_ptr<platform::WakePipe> wake_;
  std::thread writer_;
};

}  // namespace tv
