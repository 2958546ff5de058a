// The studio's pool of worker threads for calls that block (an `ask` may wait five
// minutes for the engine) and for the other commands' tasks. Threads are made as work
// arrives, up to a limit, and the queue has a limit too: past it a task is refused.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace tv {

class WorkPool {
 public:
  WorkPool(size_t max_threads, size_t max_queued) : max_threads_(max_threads), max_queued_(max_queued) {}
  /// Lets the queued tasks run, then waits for every worker to end.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  /// Queues the task; false when the queue is full or no worker could be started.
  bool submit(std::function<void()> task);

 private:
  void work();

  const size_t max_threads_;
  const size_t max_queued_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;  // guarded by lock_
  size_t threads_ = 0;                       // guarded by lock_
  size_t idle_ = 0;                          // guarded by lock_
  bool stopping_ = false;                    // guarded by lock_
  std::condition_variable ended_;
};

}  // namespace tv
