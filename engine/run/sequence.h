// The order of one live run. Every change to a run (a prompt written, a queue offer, a
// stop, a line of the program's output, the end of a turn, a retry, the end of an idle
// session) runs through its sequence: one change at a time, in the order they arrived, on
// the caller's own thread. A change made from within a change of the same run runs at
// once. The sequence is not a lock on the run's state: a change still takes the state
// lock only to read or change memory.
//
// Lock order of the run engine: a registry's lock (only to find the run) is let go before
// the run's sequence is entered; inside a change, the run's state lock comes before its
// status lock; the database lock is taken per statement and never while a state lock is
// held over a write. A change never waits for the program or for another thread's change
// of the same run.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

namespace tv {

class RunSequence {
 public:
  /// Runs `fn` in the run's order and gives what it gives.
  template <class F>
  auto run(F&& fn) -> std::invoke_result_t<F&> {
    Turn turn(*this);
    return fn();
  }
  /// True while the calling thread is inside a change of this run.
  bool inside() const;

 private:
  // A place in the line, from the wait for its number to its end.
  class Turn {
   public:
    explicit Turn(RunSequence& s);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    RunSequence& s_;
    bool nested_ = false;
  };

  std::mutex lock_;
  std::condition_variable next_;
  uint64_t issued_ = 0;   // guarded by lock_: numbers given out
  uint64_t serving_ = 0;  // guarded by lock_: the number whose change runs
};

}  // namespace tv
