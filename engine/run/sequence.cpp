// The order of one live run; see sequence.h.
#include "engine/run/sequence.h"

#include <vector>

namespace tv {

namespace {

// The sequences the calling thread is inside, innermost last.
thread_local std::vector<const RunSequence*> t_run_sequences_held;

}  // namespace

bool RunSequence::inside() const {
  for (const RunSequence* s : t_run_sequences_held)
    if (s == this) return true;
  return false;
}

RunSequence::Turn::Turn(RunSequence& s) : s_(s) {
  if (s_.inside()) {
    nested_ = true;
    return;
  }
  std::unique_lock g(s_.lock_);
  const uint64_t mine = s_.issued_++;
  s_.next_.wait(g, [&] { return s_.serving_ == mine; });
  t_run_sequences_held.push_back(&s_);
}

RunSequence::Turn::~Turn() {
  if (nested_) return;
  std::erase(t_run_sequences_held, &s_);
  std::lock_guard g(s_.lock_);
  ++s_.serving_;
  s_.next_.notify_all();
}

}  // namespace tv
