// Usage of session logs that arrive from another computer: their calls were made, paid and
// counted there, so right after such a file is put in place it is read once (so that its
// `usage_files` row marks its end as read) and the usage rows of its sessions made up to the
// arrival are deleted, again 3 and 18 seconds later on a thread of its own, because the
// session watcher and the scan may read the new file at nearly the same moment. Calls made
// later in the same session on this computer stay counted.
//
// Locks: the database lock only, for each deletion. The forgetting threads are counted among
// the engine's threads and in a process-wide list under their own mutex (never held with
// the database lock), so that the engine's stop can end them (arrived_usage_forget_stop).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tv {

class Db;

/// When the forgetting thread deletes again after the arrival's own deletion.
struct ArrivedForgetTimes {
  std::chrono::milliseconds first{3000};
  std::chrono::milliseconds second{15000};  // after the first
};

/// Deletes the usage rows of every session that the file's `usage_files` rows name, made
/// at or before `arrival_ms`. Every failure is ignored (the rows then stay).
void usage_rows_forget_for_path(Db& db, std::string_view path, int64_t arrival_ms);

/// Reads the file just put in place for usage, deletes what it brought, and starts the
/// thread "transcript-not-again" that deletes again at the given times. Nothing fails:
/// a file that is no agent log gives no reading, and a thread that cannot start leaves the
/// later deletions out.
void arrived_usage_forget(const std::shared_ptr<Db>& db, const std::string& path, ArrivedForgetTimes times = {});

/// Tells every forgetting thread to end without its remaining deletions and waits for them.
void arrived_usage_forget_stop();
/// How many forgetting threads run.
int arrived_usage_forgets_running();

}  // namespace tv
