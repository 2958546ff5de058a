// The slot through which the scans read usage; see usage_fill.h.
#include "engine/sessions/usage_fill.h"

#include <mutex>
#include <utility>

namespace tv {

namespace {

struct FillSlot {
  std::mutex lock;
  SessionUsageFill fill;
};

FillSlot& fill_slot() {
  static FillSlot slot;
  return slot;
}

// A copy, so a fill runs without the slot's lock and a new one may be set meanwhile.
SessionUsageFill fill_now() {
  FillSlot& slot = fill_slot();
  std::lock_guard g(slot.lock);
  return slot.fill;
}

}  // namespace

SessionUsageFill session_usage_fill_set(SessionUsageFill fill) {
  FillSlot& slot = fill_slot();
  std::lock_guard g(slot.lock);
  return std::exchange(slot.fill, std::move(fill));
}

Result<void> session_usage_files_fill(Db& db, std::vector<UsageLogFile> files) {
  SessionUsageFill fill = fill_now();
  if (!fill.files) return {};
  return fill.files(db, std::move(files));
}

Result<void> session_usage_paths_fill(Db& db, const std::vector<std::string>& paths) {
  SessionUsageFill fill = fill_now();
  if (!fill.paths) return {};
  return fill.paths(db, paths);
}

}  // namespace tv
