// The background duties of a data folder and the starters of every area's threads. The
// thread bodies belong to their areas; a slot whose area is not in this build is named in
// the table with no body, and starting it starts nothing.
#include "engine/host/threads.h"

#include <pthread.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "engine/base/clock.h"
#include "engine/sessions/account_folders.h"
#include "engine/sessions/watcher.h"
#include "engine/store/db.h"
#include "engine/usage/ingest.h"
#include "platform/thread_name.h"

namespace tv {

namespace {

constexpr size_t kThreadStack = 2 * 1024 * 1024;
// How long the folders thread waits between looks for session roots created later.
constexpr auto kFoldersInterval = std::chrono::seconds(60);

void first_scan_body(DutyArgs a) { first_scan_duty(a.context); }

// The added accounts' session folders, read before the first scan and the watcher use them.
void agent_caches_step(const EngineContext& context) {
  if (context.db) agent_caches_refresh(*context.db);
}

// Runs while some session root is missing; the watcher is held weakly, so that dropping
// the duties ends it.
void folders_body(DutyArgs a) {
  std::weak_ptr<SessionWatcher> watcher;
  {
    auto handle = a.handle.lock();
    if (!handle || !handle->session_watcher || handle->session_watcher->all_watched()) return;
    watcher = handle->session_watcher;
  }
  if (!a.changes_wake) return;
  Receiver<Wake>& wake = *a.changes_wake;
  session_folders_loop(
      watcher,
      [&wake](std::chrono::milliseconds most) {
        if (!wake.recv_for(most) && wake.closed()) return false;
        while (wake.try_recv()) {
        }
        return true;
      },
      kFoldersInterval);
}

// Every background thread, in the order they start. A null body is an area that is not
// built yet: its place in the order is kept so that filling it changes nothing else.
constexpr DutySlot kSlots[] = {
    // Duty threads, started by duties_start; a failure to start one fails the start.
    {"tollivane-first-scan", first_scan_body},
    {"tollivane-notices", nullptr},
    {"tollivane-logins", nullptr},
    {"tollivane-limits", nullptr},
    {"tollivane-keys", nullptr},
    {"tollivane-voice-credit", nullptr},
    {"tollivane-cli-updates", nullptr},
    {"tollivane-resources", nullptr},
    // Area threads; a thread that cannot start is simply missing.
    {"tollivane-mail-read", nullptr},
    {"tollivane-support", nullptr},
    {"tollivane-mail", nullptr},
    {"tollivane-mail-outbox", nullptr},
    {"tollivane-mail-awaited", nullptr},
    {"tollivane-social-answers", nullptr},
    {"tollivane-social-jobs", nullptr},
    {"tollivane-social-worker", nullptr},
    {"tollivane-site-tools", nullptr},
    {"tollivane-stripe", nullptr},
    {"tollivane-paddle", nullptr},
    {"tollivane-sales", nullptr},
    {"tollivane-msstore", nullptr},
    {"tollivane-marketing-articles", nullptr},
    {"tollivane-marketing-email", nullptr},
    {"tollivane-marketing-pages", nullptr},
    {"tollivane-marketing-answers", nullptr},
    {"tollivane-marketing-ads", nullptr},
    {"tollivane-chat", nullptr},
    // Re-arms the session-folder watcher; started last, with the handle.
    {"tollivane-folders", folders_body},
};

constexpr DutyStep kSteps[] = {
    {"agent-caches-refresh", agent_caches_step},  // the three agent programs' caches, from the database
    {"hook-program-install", nullptr},   // copies the hook program over the data folder's copy
    {"waiting-drafts-clean-up", nullptr},  // mail drafts that wait, before the mail thread starts
    {"folder-watch-arm", nullptr},       // the watcher over the agents' session folders
};

const DutySlot& slot(std::string_view name) {
  const DutySlot* s = duty_slot(name);
  // The table and the starters are written together; a missing name is a programming error.
  if (!s) std::abort();
  return *s;
}

void step_run(std::string_view name, const EngineContext& ctx) {
  for (const auto& s : kSteps)
    if (s.name == name && s.run) s.run(ctx);
}

// ---- Process-wide slots ----

struct WakeSlots {
  std::mutex lock;
  std::array<std::optional<Sender<Wake>>, 5> senders;
};
WakeSlots& wake_slots() {
  static WakeSlots slots;
  return slots;
}

// Fills the slot with the sender unless it is filled; false when it was filled already.
bool wake_slot_fill(AreaWake which, Sender<Wake> sender) {
  auto& w = wake_slots();
  std::lock_guard g(w.lock);
  auto& cell = w.senders[static_cast<size_t>(which)];
  if (cell) return false;
  cell = std::move(sender);
  return true;
}

struct NoticeSlots {
  std::array<std::mutex, 4> locks;
  std::array<std::optional<NoticePair>, 4> pairs;
};
NoticeSlots& notice_slots() {
  static NoticeSlots slots;
  return slots;
}
void notice_slot_put(NoticeSlot which, const NoticePair& pair) {
  auto& n = notice_slots();
  auto i = static_cast<size_t>(which);
  std::lock_guard g(n.locks[i]);
  n.pairs[i] = pair;
}

std::once_flag& social_jobs_once() {
  static std::once_flag once;
  return once;
}

// ---- The area starters ----

DutyArgs args_for(const EngineContext& ctx) {
  DutyArgs a;
  a.context = ctx;
  return a;
}

// Area threads ignore a failed start: the thread is missing and the next starter runs.
void area_start(const SlotStarter& start, std::string_view name, DutyArgs args) {
  (void)start(slot(name), std::move(args));
}

void mail_threads_start(const EngineContext& ctx, const SlotStarter& start) {
  auto [mail_tx, mail_rx] = channel_make<Wake>();
  if (!wake_slot_fill(AreaWake::mail, std::move(mail_tx))) return;
  step_run("waiting-drafts-clean-up", ctx);
  {
    auto [tx, rx] = channel_make<Wake>();
    if (wake_slot_fill(AreaWake::mail_read, std::move(tx))) {
      auto a = args_for(ctx);
      a.wake = std::move(rx);
      area_start(start, "tollivane-mail-read", std::move(a));
    }
  }
  {
    auto [tx, rx] = channel_make<Wake>();
    if (wake_slot_fill(AreaWake::support, std::move(tx))) {
      auto a = args_for(ctx);
      a.wake = std::move(rx);
      area_start(start, "tollivane-support", std::move(a));
    }
  }
  auto a = args_for(ctx);
  a.wake = std::move(mail_rx);
  area_start(start, "tollivane-mail", std::move(a));
}

void outbox_thread_start(const EngineContext& ctx, const SlotStarter& start) {
  auto [tx, rx] = channel_make<Wake>();
  if (!wake_slot_fill(AreaWake::outbox, std::move(tx))) return;
  auto a = args_for(ctx);
  a.wake = std::move(rx);
  area_start(start, "tollivane-mail-outbox", std::move(a));
}

void awaited_thread_start(const EngineContext& ctx, const NoticePair& notices, bool agent,
                          const SlotStarter& start) {
  auto a = args_for(ctx);
  // An agent computer has nobody to hear a chime; TOLLIVANE_NO_SOUND (even empty) silences it.
  if (!agent && std::getenv("TOLLIVANE_NO_SOUND") == nullptr) a.chime = ctx.data + "/awaited-reply.wav";
  a.notices = notices;
  a.agent = agent;
  area_start(start, "tollivane-mail-awaited", std::move(a));
}

void social_threads_start(const EngineContext& ctx, const SlotStarter& start) {
  area_start(start, "tollivane-social-answers", args_for(ctx));
  if (ctx.db) {
    auto conn = ctx.db->lock();
    (void)conn->run(
        "UPDATE social_jobs SET state='interrupted', error='the studio stopped while this was going on', "
        "finished_ms=?1 WHERE state='running'",
        now_ms());
  }
  std::call_once(social_jobs_once(), [&] { area_start(start, "tollivane-social-jobs", args_for(ctx)); });
  area_start(start, "tollivane-social-worker", args_for(ctx));
}

void site_tools_thread_start(const EngineContext& ctx, const SlotStarter& start) {
  if (ctx.db) {
    auto conn = ctx.db->lock();
    (void)conn->run(
        "UPDATE site_reviews SET status='failed', error_code='interrupted', error='the studio''s engine "
        "stopped while this review was being made' WHERE status='running'");
  }
  area_start(start, "tollivane-site-tools", args_for(ctx));
}

void sales_loop_start(const EngineContext& ctx, std::optional<NoticeSlot> notice_slot, const NoticePair& notices,
                      std::string_view name, const SlotStarter& start) {
  if (notice_slot) notice_slot_put(*notice_slot, notices);
  auto a = args_for(ctx);
  if (notice_slot) a.notices = notices;
  area_start(start, name, std::move(a));
}

void marketing_threads_start(const EngineContext& ctx, const SlotStarter& start) {
  area_start(start, "tollivane-marketing-articles", args_for(ctx));
  auto [tx, rx] = channel_make<Wake>();
  if (wake_slot_fill(AreaWake::campaign, std::move(tx))) {
    auto a = args_for(ctx);
    a.wake = std::move(rx);
    area_start(start, "tollivane-marketing-email", std::move(a));
  }
  area_start(start, "tollivane-marketing-pages", args_for(ctx));
  area_start(start, "tollivane-marketing-answers", args_for(ctx));
  area_start(start, "tollivane-marketing-ads", args_for(ctx));
}

// The chat loop runs until the process ends: its stop flag is dropped at once.
void chat_thread_start(const EngineContext& ctx, const NoticePair& notices, const SlotStarter& start) {
  auto a = args_for(ctx);
  a.notices = notices;
  a.stop = std::make_shared<std::atomic<bool>>(false);
  area_start(start, "tollivane-chat", std::move(a));
}

// A plain file, not a folder and not a symbolic link.
bool plain_file(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::span<const DutySlot> duty_slots() { return kSlots; }

const DutySlot* duty_slot(std::string_view name) {
  for (const auto& s : duty_slots())
    if (s.name == name) return &s;
  return nullptr;
}

std::span<const DutyStep> duty_steps() { return kSteps; }

bool area_wake(AreaWake which) {
  auto& w = wake_slots();
  std::lock_guard g(w.lock);
  auto& cell = w.senders[static_cast<size_t>(which)];
  return cell && cell->send(Wake{});
}

bool area_wake_filled(AreaWake which) {
  auto& w = wake_slots();
  std::lock_guard g(w.lock);
  return w.senders[static_cast<size_t>(which)].has_value();
}

std::optional<NoticePair> notice_slot_get(NoticeSlot which) {
  auto& n = notice_slots();
  auto i = static_cast<size_t>(which);
  std::lock_guard g(n.locks[i]);
  return n.pairs[i];
}

Result<void> background_thread_start(std::string_view name, std::function<void()> body) {
  struct Start {
    std::string name;
    std::function<void()> body;
  };
  auto* start = new Start{std::string(name), std::move(body)};
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) {
    delete start;
    return fail("cannot start the thread ", name, ": ", std::generic_category().message(e));
  }
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int e = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        std::unique_ptr<Start> s(static_cast<Start*>(p));
        platform::thread_name_set(s->name);
        // Nothing may leave a thread body: a failure there ends only that duty.
        try {
          s->body();
        } catch (...) {
        }
        return nullptr;
      },
      start);
  pthread_attr_destroy(&attr);
  if (e != 0) {
    delete start;
    return fail("cannot start the thread ", name, ": ", std::generic_category().message(e));
  }
  return {};
}

Result<void> slot_start_default(const DutySlot& slot, DutyArgs args) {
  if (!slot.body) return {};
  auto body = slot.body;
  return background_thread_start(slot.name, [body, a = std::make_shared<DutyArgs>(std::move(args))]() mutable {
    body(std::move(*a));
  });
}

DutiesHandle::DutiesHandle(ChangeSenders changes, EngineContext context, std::vector<Sender<Wake>> wake_senders,
                           std::shared_ptr<std::atomic<bool>> stop, platform::LockFile lock)
    : changes_(std::move(changes)),
      context_(std::move(context)),
      wake_senders_(std::move(wake_senders)),
      stop_(std::move(stop)),
      lock_(std::move(lock)) {}

DutiesHandle::~DutiesHandle() {
  // The order matters to the threads: they see the stop flag before their channels close,
  // and another process may take the duties only once the watcher is down.
  stop_->store(true);
  std::function<void()> watcher;
  {
    std::lock_guard g(watcher_lock);
    watcher.swap(watcher_stop);
  }
  if (watcher) watcher();
  context_ = EngineContext{};
  changes_ = ChangeSenders{};
  {
    std::lock_guard g(watched_lock);
    watched.clear();
  }
  lock_ = platform::LockFile{};
  wake_senders_.clear();
}

Result<std::shared_ptr<DutiesHandle>> duties_start(const EngineContext& context, ChangeChannels channels,
                                                   NoticePair notices, std::optional<ProbeOption> probe,
                                                   bool agent, const SlotStarter& starter) {
  // The watcher's scans read the usage of the logs they find, in the studio's process too.
  usage_scan_fill_install();
  const std::string& data = context.data;
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  if (ec) return fail("cannot create the data folder ", data, ": ", ec.message());
  auto lock = platform::lock_file_open(data + "/duties.lock");
  if (!lock) return std::unexpected(lock.error());
  auto taken = lock->try_lock();
  if (!taken) return std::unexpected(taken.error());
  if (!*taken) return std::shared_ptr<DutiesHandle>();  // another process runs the duties

  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<Sender<Wake>> wakes;

  step_run("agent-caches-refresh", context);
  if (plain_file(data + "/bin/tollivane-hook") && plain_file(context.hook_program))
    step_run("hook-program-install", context);

  // Duty threads: a thread that cannot start fails the whole start; the lock and the wake
  // senders made so far are released on the way out.
  auto duty = [&](std::string_view name, DutyArgs a) -> Result<void> {
    auto r = starter(slot(name), std::move(a));
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto with_wake = [&](DutyArgs a) {
    auto [tx, rx] = channel_make<Wake>();
    wakes.push_back(std::move(tx));
    a.wake = std::move(rx);
    return a;
  };

  {
    DutyArgs a = args_for(context);
    if (auto r = duty("tollivane-first-scan", std::move(a)); !r) return std::unexpected(r.error());
  }
  {
    DutyArgs a = args_for(context);
    a.runs = std::move(channels.receivers.runs);
    a.stop = stop;
    a.notices = notices;
    a.agent = agent;
    if (auto r = duty("tollivane-notices", std::move(a)); !r) return std::unexpected(r.error());
  }
  {
    DutyArgs a = args_for(context);
    a.stop = stop;
    if (auto r = duty("tollivane-logins", std::move(a)); !r) return std::unexpected(r.error());
  }
  {
    DutyArgs a = with_wake(args_for(context));
    a.limit_check_dir = data + "/limit-check";
    a.probe = probe;
    a.stop = stop;
    if (auto r = duty("tollivane-limits", std::move(a)); !r) return std::unexpected(r.error());
  }
  if (auto r = duty("tollivane-keys", with_wake(args_for(context))); !r) return std::unexpected(r.error());
  if (auto r = duty("tollivane-voice-credit", with_wake(args_for(context))); !r) return std::unexpected(r.error());
  {
    // The finders' update switch is on in every finder this build makes; when a finder
    // turns it off, the receiver is dropped here and its sender stays in the list.
    if (auto r = duty("tollivane-cli-updates", with_wake(args_for(context))); !r) return std::unexpected(r.error());
  }
  {
    DutyArgs a = with_wake(args_for(context));
    a.stop = stop;
    a.notices.held = notices.held;
    if (auto r = duty("tollivane-resources", std::move(a)); !r) return std::unexpected(r.error());
  }

  mail_threads_start(context, starter);
  outbox_thread_start(context, starter);
  awaited_thread_start(context, notices, agent, starter);
  social_threads_start(context, starter);
  site_tools_thread_start(context, starter);
  sales_loop_start(context, NoticeSlot::stripe, notices, "tollivane-stripe", starter);
  sales_loop_start(context, NoticeSlot::paddle, notices, "tollivane-paddle", starter);
  sales_loop_start(context, std::nullopt, notices, "tollivane-sales", starter);
  sales_loop_start(context, NoticeSlot::msstore, notices, "tollivane-msstore", starter);
  notice_slot_put(NoticeSlot::general, notices);
  marketing_threads_start(context, starter);
  chat_thread_start(context, notices, starter);

  auto handle = std::make_shared<DutiesHandle>(std::move(channels.senders), context, std::move(wakes), stop,
                                               std::move(*lock));
  step_run("folder-watch-arm", context);
  if (context.db) {
    // The watch of the session roots; a root that cannot be watched now is tried again
    // by the folders thread.
    auto watcher = std::make_shared<SessionWatcher>(context.db, context.events);
    (void)watcher->renew();
    handle->session_watcher = watcher;
    std::lock_guard g(handle->watcher_lock);
    handle->watcher_stop = [watcher] { watcher->stop(); };
  }
  {
    DutyArgs a = args_for(context);
    a.changes_wake = std::move(channels.receivers.wake);
    a.handle = handle;
    // Releasing the handle on failure stops what started and frees the lock.
    if (auto r = starter(slot("tollivane-folders"), std::move(a)); !r) return std::unexpected(r.error());
  }
  return handle;
}

}  // namespace tv
