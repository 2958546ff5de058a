// A read-write lock that prefers its writers: once a writer waits, new readers wait behind
// it. The request gate needs this because installations and updates (the writers) must get
// in while run operations (the readers) keep arriving; std::shared_mutex on glibc lets a
// steady stream of readers starve a writer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tv {

class RwGate {
 public:
  RwGate() = default;
  RwGate(const RwGate&) = delete;
  RwGate& operator=(const RwGate&) = delete;

  // Shared side (usable with std::shared_lock).
  void lock_shared();
  void unlock_shared();
  // Exclusive side (usable with std::unique_lock / std::lock_guard).
  void lock();
  void unlock();

  /// How many threads wait to enter, on either side (for tests that must see a thread
  /// blocked at the gate before they let it go).
  size_t waiting();

 private:
  std::mutex lock_;
  std::condition_variable readers_may_enter_;
  std::condition_variable writer_may_enter_;
  size_t readers_ = 0;          // readers holding the gate
  size_t writers_waiting_ = 0;  // writers waiting for it
  size_t readers_waiting_ = 0;  // readers waiting for it
  bool writer_in_ = false;
};

}  // namespace tv
