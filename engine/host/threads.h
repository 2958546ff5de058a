// The background duties of a data folder: the threads that scan sessions, raise notices,
// watch sign-ins, limits, keys, voice credit, program updates and resources, and the loops
// of the business areas. One process per data folder runs them: the one that holds
// duties.lock. duties_start takes the lock and starts every thread in a fixed order; an
// area whose loop is not in this build keeps a named, empty slot and starts nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/core/context.h"
#include "engine/host/state.h"
#include "engine/proc/channel.h"
#include "platform/file_lock.h"

namespace tv {

class SessionWatcher;

/// A notice about one session, for the person.
struct Notice {
  std::string title;
  std::vector<std::string> lines;
  /// What a click opens: a session id or a page reference ("chat:…"); empty: nothing.
  std::string session_id;
  /// The notice's kind word ("question", "permission", "finished", …).
  std::string kind;
  /// Shown without a sound.
  bool quiet = false;
  /// Repeats an earlier notice about the same session.
  bool again = false;
};

/// How background threads raise notices: the sender, and the switch that says whether
/// notices are held back at this moment.
struct NoticePair {
  std::function<void(const Notice&)> send;
  std::function<bool()> held;
};

/// The probe mode's program and its one-byte flag, handed on to the limits thread.
struct ProbeOption {
  std::string program;
  uint8_t flag = 0;
};

/// The running duties of this process. Dropping the last holder stops them: the stop flag
/// turns true, the folder watcher stops, the lock is released and every wake channel
/// closes. Area threads are not stopped; they run until the process ends.
class DutiesHandle {
 public:
  DutiesHandle(ChangeSenders changes, EngineContext context, std::vector<Sender<Wake>> wake_senders,
               std::shared_ptr<std::atomic<bool>> stop, platform::LockFile lock);
  ~DutiesHandle();
  DutiesHandle(const DutiesHandle&) = delete;
  DutiesHandle& operator=(const DutiesHandle&) = delete;

  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }
  const EngineContext& context() const { return context_; }
  /// The kept change senders (the folder watcher reports on them).
  const ChangeSenders& changes() const { return changes_; }
  /// How many wake channels the duty threads have (one sender each).
  size_t wake_channels() const { return wake_senders_.size(); }

  /// The folder watcher slot: the stopper of the armed watcher, empty when none.
  std::mutex watcher_lock;
  std::function<void()> watcher_stop;  // guarded by watcher_lock
  /// The folders the watcher covers.
  std::mutex watched_lock;
  std::vector<std::string> watched;  // guarded by watched_lock
  /// The session files watcher, set once by duties_start; the folders thread holds it weakly.
  std::shared_ptr<SessionWatcher> session_watcher;

 private:
  ChangeSenders changes_;
  EngineContext context_;
  std::vector<Sender<Wake>> wake_senders_;
  std::shared_ptr<std::atomic<bool>> stop_;
  platform::LockFile lock_;
};

/// What one duty or area thread is handed. Each slot's body takes what its table row names.
struct DutyArgs {
  /// The thread's own clone of the engine context.
  EngineContext context;
  /// The duties' stop flag (the chat loop gets a flag of its own).
  std::shared_ptr<std::atomic<bool>> stop;
  /// The thread's wake channel, for the threads that have one.
  std::optional<Receiver<Wake>> wake;
  /// The first change channel (the notices thread).
  std::optional<Receiver<RunChange>> runs;
  /// The second change channel (the folders thread).
  std::optional<Receiver<Wake>> changes_wake;
  NoticePair notices;
  std::optional<ProbeOption> probe;
  bool agent = false;
  /// The limits thread's folder: "limit-check" in the data folder.
  std::string limit_check_dir;
  /// The awaited-replies chime: the sound file in the data folder, or none ("no sound").
  std::optional<std::string> chime;
  /// The folders thread watches the handle weakly.
  std::weak_ptr<DutiesHandle> handle;
};

/// The body of a background thread; null while the area that owns it is not built.
using DutyBody = void (*)(DutyArgs args);

/// One named background thread.
struct DutySlot {
  std::string_view name;
  DutyBody body;
};

/// Every background thread, in the order duties_start and the area starters start them.
std::span<const DutySlot> duty_slots();
/// The slot of that name; null when none has it.
const DutySlot* duty_slot(std::string_view name);

/// A start-up step of the duties that belongs to another area (a cache refresh, the hook
/// program's refresh, a clean-up); null while that area is not built.
struct DutyStep {
  std::string_view name;
  void (*run)(const EngineContext& context);
};
/// The steps, in the order they run (each at its place in the start).
std::span<const DutyStep> duty_steps();

/// The process-wide wake slots of the area threads that are started at most once.
enum class AreaWake { mail, mail_read, support, outbox, campaign };
/// Wakes the area's thread; false when it does not run in this process.
bool area_wake(AreaWake which);
/// Whether the area's slot is filled (its thread was started in this process).
bool area_wake_filled(AreaWake which);

/// The process-wide notice slots: the general one and those of three sales loops.
enum class NoticeSlot { general, stripe, paddle, msstore };
/// The pair stored in the slot; absent while none was stored.
std::optional<NoticePair> notice_slot_get(NoticeSlot which);

/// Starts a detached thread with a 2 MiB stack, named `name` (the OS keeps its first 15
/// bytes). The system's error when the thread cannot be made.
Result<void> background_thread_start(std::string_view name, std::function<void()> body);

/// Starts one slot's thread: called for every slot in order, also for empty ones (the
/// engine's starter skips those). Tests record the calls.
using SlotStarter = std::function<Result<void>(const DutySlot& slot, DutyArgs args)>;
/// The engine's starter: background_thread_start with the slot's body; nothing for an
/// empty slot.
Result<void> slot_start_default(const DutySlot& slot, DutyArgs args);

/// Takes duties.lock of the data folder (an exclusive flock, not inherited by children)
/// and starts the duties. Gives the handle; null when another process holds the lock
/// ("not started"); an error when the folder, the lock file or a duty thread fails.
Result<std::shared_ptr<DutiesHandle>> duties_start(const EngineContext& context, ChangeChannels channels,
                                                   NoticePair notices, std::optional<ProbeOption> probe,
                                                   bool agent, const SlotStarter& starter = slot_start_default);

}  // namespace tv
