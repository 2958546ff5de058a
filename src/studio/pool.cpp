// The studio's worker pool.
#include "src/studio/pool.h"

#include <string>

#include "engine/host/threads.h"

namespace tv {

bool WorkPool::submit(std::function<void()> task) {
  bool start = false;
  {
    std::lock_guard g(lock_);
    if (queue_.size() >= max_queued_) return false;
    queue_.push_back(std::move(task));
    if (idle_ == 0 && threads_ < max_threads_) {
      ++threads_;
      start = true;
    }
  }
  if (!start) {
    ready_.notify_one();
    return true;
  }
  auto started = background_thread_start("tollivane-studio-worker", [this] { work(); });
  if (!started) {
    std::lock_guard g(lock_);
    --threads_;
    // The task stays queued when another worker will take it; alone it cannot run.
    if (threads_ == 0) {
      queue_.pop_back();
      return false;
    }
  }
  return true;
}

WorkPool::~WorkPool() {
  std::unique_lock g(lock_);
  stopping_ = true;
  ready_.notify_all();
  ended_.wait(g, [&] { return threads_ == 0; });
}

void WorkPool::work() {
  std::unique_lock g(lock_);
  for (;;) {
    ++idle_;
    ready_.wait(g, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (queue_.empty()) {
      --threads_;
      ended_.notify_all();
      return;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    g.unlock();
    try {
      task();
    } catch (...) {
      // A task's failure is its own; the worker goes on.
    }
    task = nullptr;
    g.lock();
  }
}

}  // namespace tv
