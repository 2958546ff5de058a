// Writer-preferring read-write lock of the request gate.
#include "engine/base/rw_gate.h"

namespace tv {

void RwGate::lock_shared() {
  std::unique_lock guard(lock_);
  ++readers_waiting_;
  readers_may_enter_.wait(guard, [&] { return !writer_in_ && writers_waiting_ == 0; });
  --readers_waiting_;
  ++readers_;
}

void RwGate::unlock_shared() {
  std::lock_guard guard(lock_);
  if (readers_ > 0) --readers_;
  if (readers_ == 0 && writers_waiting_ > 0) writer_may_enter_.notify_one();
}

void RwGate::lock() {
  std::unique_lock guard(lock_);
  ++writers_waiting_;
  writer_may_enter_.wait(guard, [&] { return !writer_in_ && readers_ == 0; });
  --writers_waiting_;
  writer_in_ = true;
}

void RwGate::unlock() {
  std::lock_guard guard(lock_);
  writer_in_ = false;
  // Another waiting writer goes first; readers enter once no writer waits.
  if (writers_waiting_ > 0) {
    writer_may_enter_.notify_one();
  } else {
    readers_may_enter_.notify_all();
  }
}

size_t RwGate::waiting() {
  std::lock_guard guard(lock_);
  return readers_waiting_ + writers_waiting_;
}

}  // namespace tv
