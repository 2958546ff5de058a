// The engine's count of its own running threads, so that an orderly stop can tell when
// every thread it started has ended, and the one guard every thread body runs in: what
// escapes a body is recorded and the engine stays up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tv {

/// Counts the threads that entered and have not left yet.
class ThreadTally {
 public:
  /// Held by a thread for as long as it runs; counted until dropped.
  class Ticket {
   public:
    Ticket() = default;
    explicit Ticket(ThreadTally* tally) : tally_(tally) {}
    Ticket(Ticket&& other) noexcept : tally_(other.tally_) { other.tally_ = nullptr; }
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }
    void release();

   private:
    ThreadTally* tally_ = nullptr;
  };

  /// Counts one more running thread until the ticket is dropped.
  Ticket enter();
  size_t running() const;
  /// Waits until no counted thread runs or the time is up; true when none runs.
  bool wait_none(std::chrono::milliseconds limit) const;

 private:
  void leave();
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  size_t running_ = 0;  // guarded by lock_
};

/// The engine's threads: run readers, program-input writers, request threads, and the
/// other threads that work on runs.
ThreadTally& engine_threads();

/// Where a failure that escaped a thread body is recorded (thread name, what it said).
using ThreadFailureRecorder = std::function<void(std::string_view thread, std::string_view what)>;
/// Sets the recorder (the engine's start-up points it at the database); empty: standard error.
void thread_failure_recorder_set(ThreadFailureRecorder recorder);

/// Runs `body`, counted in engine_threads(); an exception that escapes it is recorded
/// under the thread's name and goes no further.
void thread_body_run(std::string_view name, const std::function<void()>& body);

}  // namespace tv
