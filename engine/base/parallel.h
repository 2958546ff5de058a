// Running a fixed number of independent tasks on a few threads of this process: the
// caller's thread takes part, answers keep the tasks' order, and a thread that cannot be
// started only means fewer helpers.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace tv {

/// answers[i] = task(i) for i in [0, count), on up to eight threads. `failed(i, what)` gives
/// the answer of a task that threw.
template <class R, class Task, class Failed>
std::vector<R> parallel_answers(size_t count, R initial, const Task& task, const Failed& failed) {
  std::vector<R> answers(count, initial);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < count;) {
      try {
        answers[i] = task(i);
      } catch (const std::exception& e) {
        answers[i] = failed(i, e.what());
      } catch (...) {
        answers[i] = failed(i, "an unknown failure");
      }
    }
  };
  const size_t threads = std::min<size_t>(count, std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8));
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers: this thread does the rest
    }
  }
  work();
  for (auto& t : pool) t.join();
  return answers;
}

}  // namespace tv
