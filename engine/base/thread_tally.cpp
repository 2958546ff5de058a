// The engine's thread count and thread-body guard; see thread_tally.h.
#include "engine/base/thread_tally.h"

#include <cstdio>
#include <exception>
#include <mutex>

namespace tv {

ThreadTally::Ticket& ThreadTally::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    tally_ = other.tally_;
    other.tally_ = nullptr;
  }
  return *this;
}

void ThreadTally::Ticket::release() {
  if (tally_) tally_->leave();
  tally_ = nullptr;
}

ThreadTally::Ticket ThreadTally::enter() {
  std::lock_guard g(lock_);
  ++running_;
  return Ticket(this);
}

void ThreadTally::leave() {
  std::lock_guard g(lock_);
  if (running_ > 0) --running_;
  changed_.notify_all();
}

size_t ThreadTally::running() const {
  std::lock_guard g(lock_);
  return running_;
}

bool ThreadTally::wait_none(std::chrono::milliseconds limit) const {
  std::unique_lock g(lock_);
  return changed_.wait_for(g, limit, [&] { return running_ == 0; });
}

ThreadTally& engine_threads() {
  static ThreadTally tally;
  return tally;
}

namespace {

std::mutex g_recorder_lock;
ThreadFailureRecorder g_recorder;  // guarded by g_recorder_lock

void thread_failure_record(std::string_view name, std::string_view what) {
  ThreadFailureRecorder recorder;
  {
    std::lock_guard g(g_recorder_lock);
    recorder = g_recorder;
  }
  try {
    if (recorder) {
      recorder(name, what);
      return;
    }
  } catch (...) {
    // The recorder failed too: standard error is all that is left.
  }
  std::fprintf(stderr, "tollivane: thread %.*s stopped by an error: %.*s\n", static_cast<int>(name.size()),
               name.data(), static_cast<int>(what.size()), what.data());
}

}  // namespace

void thread_failure_recorder_set(ThreadFailureRecorder recorder) {
  std::lock_guard g(g_recorder_lock);
  g_recorder = std::move(recorder);
}

void thread_body_run(std::string_view name, const std::function<void()>& body) {
  auto ticket = engine_threads().enter();
  try {
    body();
  } catch (const std::exception& e) {
    thread_failure_record(name, e.what());
  } catch (...) {
    thread_failure_record(name, "an unknown error");
  }
}

}  // namespace tv
