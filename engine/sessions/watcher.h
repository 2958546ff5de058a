// Keeps the session index current while the engine runs: a recursive watch of every
// existing session root of the three agent programs, whose changed `.jsonl` paths are
// batched (a path joins the batch while changes keep coming less than the quiet time
// apart, up to 513 paths) into one targeted rescan, each batch that changed sessions
// announced as "sessions-changed"; the folders loop that waits for roots created later;
// and the first full scan, announced as "scan-done" or "scan-failed".
//
// Locks: `lock_` (the queue) and `roots_lock_` (the watched roots) are never held
// together, nor across a scan, an event or the end of a watch.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/error.h"
#include "engine/core/context.h"
#include "engine/core/event_sink.h"

namespace tv {

class Db;
namespace platform {
class FolderWatch;
}

/// Claude Code's "projects" roots, then Codex's "sessions" roots, then Grok's "sessions"
/// roots (each program's home first, then its other accounts', no two of a program with
/// one key); roots that do not exist are listed too.
std::vector<std::string> session_roots_list();

struct SessionWatchTimes {
  /// A batch closes once no change came for this long.
  std::chrono::milliseconds quiet{400};
};

class SessionWatcher {
 public:
  SessionWatcher(std::shared_ptr<Db> db, EventSink events, SessionWatchTimes times = {});
  /// Stops the watch and the batching thread.
  ~SessionWatcher();
  SessionWatcher(const SessionWatcher&) = delete;
  SessionWatcher& operator=(const SessionWatcher&) = delete;

  /// Watches the roots that exist now as folders (not links), replacing the watch; starts
  /// the batching thread on the first call. Gives true when the set of watched roots
  /// changed. Errors: the watch's (the old watch then stays).
  Result<bool> renew();
  /// True when every listed root exists and is watched.
  bool all_watched();
  /// True when the roots that exist now differ from the watched ones.
  bool roots_changed();
  const std::shared_ptr<Db>& db() const { return db_; }
  /// Ends the watch and the batching thread and waits for them; later calls do nothing.
  void stop();
  bool stopped() const { return stop_.load(); }
  /// Sends the sessions that changed to the event sink as "sessions-changed" (nothing for
  /// an empty list).
  void changed_announce(const std::vector<std::string>& ids);
  /// The number of batches rescanned so far (each batch is one rescan).
  uint64_t batches() const { return batches_.load(); }
  /// Queues changed session logs for the next batch; `lost` (notifications were lost)
  /// makes that batch a full scan of every root. The watch's handler calls it.
  void changes_take(std::vector<std::string> paths, bool lost);

 private:
  void batch_loop();

  std::shared_ptr<Db> db_;
  EventSink events_;
  SessionWatchTimes times_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> batches_{0};

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;  // guarded by lock_
  bool lost_ = false;              // guarded by lock_: notifications were lost, scan everything
  std::thread batcher_;            // guarded by lock_; started by the first renew, joined by stop

  std::mutex roots_lock_;
  std::vector<std::string> watched_;                // guarded by roots_lock_: the listed forms
  std::unique_ptr<platform::FolderWatch> watch_;  // guarded by roots_lock_; ended outside it
};

/// When the roots that exist now differ from the watched ones: watches them and runs a
/// full scan, announcing what it changed. Gives whether the roots had changed.
bool session_roots_refresh(SessionWatcher& watcher);

/// The folders loop: waits for `wait` (false: the wake-up channel closed, the loop ends)
/// at most `interval`, then renews the watch when the existing roots changed and runs a
/// full scan, announcing what it changed. Ends when the watcher is gone or stopped, or
/// every root is watched.
void session_folders_loop(std::weak_ptr<SessionWatcher> watcher,
                          const std::function<bool(std::chrono::milliseconds)>& wait,
                          std::chrono::milliseconds interval);

/// The first full scan of the duties: its outcome goes to the context's first-scan state;
/// success is recorded as the app event "scan" and announced as "scan-done" with the
/// report (no changed sessions listed), failure as "scan-failed" with the error's text.
void first_scan_duty(const EngineContext& context);

}  // namespace tv
