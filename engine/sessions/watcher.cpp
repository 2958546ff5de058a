// The session files watcher. See watcher.h.
#include "engine/sessions/watcher.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <utility>

#include "engine/sessions/homes.h"
#include "engine/sessions/log_scan.h"
#include "engine/sessions/rescan.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "platform/folder_watch.h"

namespace tv {

namespace {

namespace fs = std::filesystem;

// A batch never grows past this many paths, however long the changes go on.
constexpr size_t kWatchBatchMost = 513;

bool watch_folder_real(const std::string& path) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  return !ec && fs::is_directory(st);
}

std::vector<std::string> watch_roots_existing() {
  std::vector<std::string> out;
  for (auto& root : session_roots_list())
    if (watch_folder_real(root)) out.push_back(std::move(root));
  return out;
}

// A path under the absolute form of a watched root is written onto the root as listed.
std::string watch_path_listed(const std::vector<std::pair<std::string, std::string>>& roots, std::string path) {
  for (const auto& [absolute, listed] : roots) {
    if (path.size() > absolute.size() && path.starts_with(absolute) && path[absolute.size()] == '/')
      return listed + path.substr(absolute.size());
  }
  return path;
}

}  // namespace

std::vector<std::string> session_roots_list() {
  std::vector<std::string> out;
  for (Provider p : {Provider::claude, Provider::codex, Provider::grok})
    for (auto& root : session_folders(p)) out.push_back(std::move(root));
  return out;
}

SessionWatcher::SessionWatcher(std::shared_ptr<Db> db, EventSink events, SessionWatchTimes times)
    : db_(std::move(db)), events_(std::move(events)), times_(times) {}

SessionWatcher::~SessionWatcher() { stop(); }

void SessionWatcher::stop() {
  stop_.store(true);
  std::unique_ptr<platform::FolderWatch> ending;
  {
    std::lock_guard g(roots_lock_);
    ending = std::move(watch_);
  }
  ending.reset();  // joins the watch's thread, whose handler takes lock_
  std::thread batcher;
  {
    std::lock_guard g(lock_);
    wake_.notify_all();
    if (batcher_.joinable() && batcher_.get_id() != std::this_thread::get_id()) batcher = std::move(batcher_);
  }
  if (batcher.joinable()) batcher.join();
}

Result<bool> SessionWatcher::renew() {
  if (stop_.load()) return false;
  std::vector<std::string> roots = watch_roots_existing();
  std::vector<std::pair<std::string, std::string>> forms;
  std::vector<std::string> absolute;
  for (const auto& root : roots) {
    std::error_code ec;
    std::string abs = fs::absolute(root, ec).lexically_normal().string();
    while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
    std::string listed = root;
    while (listed.size() > 1 && listed.back() == '/') listed.pop_back();
    forms.emplace_back(abs, listed);
    absolute.push_back(abs);
  }
  auto watch = platform::folder_watch_start(absolute, [this, forms](platform::FolderChanges changes) {
    std::vector<std::string> paths;
    for (auto& path : changes.paths)
      if (session_log_name_is(path)) paths.push_back(watch_path_listed(forms, std::move(path)));
    changes_take(std::move(paths), changes.lost);
  });
  if (!watch) return std::unexpected(watch.error());
  std::unique_ptr<platform::FolderWatch> old;
  bool changed = false;
  {
    std::lock_guard g(roots_lock_);
    changed = watched_ != roots;
    watched_ = std::move(roots);
    old = std::exchange(watch_, std::move(*watch));
  }
  old.reset();
  {
    std::lock_guard g(lock_);
    if (!batcher_.joinable() && !stop_.load()) batcher_ = std::thread([this] { batch_loop(); });
  }
  return changed;
}

bool SessionWatcher::all_watched() {
  const size_t listed = session_roots_list().size();
  std::lock_guard g(roots_lock_);
  return watched_.size() == listed;
}

bool SessionWatcher::roots_changed() {
  std::vector<std::string> roots = watch_roots_existing();
  std::lock_guard g(roots_lock_);
  return watched_ != roots;
}

void SessionWatcher::changes_take(std::vector<std::string> paths, bool lost) {
  if (paths.empty() && !lost) return;
  std::lock_guard g(lock_);
  for (auto& p : paths) queue_.push_back(std::move(p));
  lost_ = lost_ || lost;
  wake_.notify_all();
}

void SessionWatcher::changed_announce(const std::vector<std::string>& ids) {
  if (ids.empty() || !events_) return;
  events_("sessions-changed", Json(ids));
}

void SessionWatcher::batch_loop() {
  while (true) {
    std::set<std::string> batch;
    bool lost = false;
    {
      std::unique_lock lk(lock_);
      wake_.wait(lk, [&] { return stop_.load() || !queue_.empty() || lost_; });
      if (stop_.load()) return;
      auto take = [&] {
        while (!queue_.empty() && batch.size() < kWatchBatchMost) {
          batch.insert(std::move(queue_.front()));
          queue_.pop_front();
        }
        lost = lost || std::exchange(lost_, false);
      };
      take();
      // The batch closes once no path came for the quiet time, or once it is full.
      while (batch.size() < kWatchBatchMost) {
        const auto deadline = std::chrono::steady_clock::now() + times_.quiet;
        if (!wake_.wait_until(lk, deadline, [&] { return stop_.load() || !queue_.empty() || lost_; })) break;
        if (stop_.load()) return;
        take();
      }
    }
    try {
      // Lost notifications may hide any change: the whole of every root is read again.
      auto report = lost ? sessions_scan(*db_)
                         : session_files_rescan(*db_, std::vector<std::string>(batch.begin(), batch.end()));
      batches_.fetch_add(1);
      if (report) changed_announce(report->changed_sessions);
    } catch (...) {
      batches_.fetch_add(1);
    }
  }
}

bool session_roots_refresh(SessionWatcher& watcher) {
  if (watcher.stopped() || !watcher.roots_changed()) return false;
  // A watch that cannot be made now is tried again at the next refresh.
  if (!watcher.renew()) return true;
  if (auto report = sessions_scan(*watcher.db())) watcher.changed_announce(report->changed_sessions);
  return true;
}

void session_folders_loop(std::weak_ptr<SessionWatcher> watcher,
                          const std::function<bool(std::chrono::milliseconds)>& wait,
                          std::chrono::milliseconds interval) {
  while (true) {
    if (!wait(interval)) return;
    auto w = watcher.lock();
    if (!w || w->stopped()) return;
    session_roots_refresh(*w);
    if (w->all_watched()) return;
  }
}

void first_scan_duty(const EngineContext& context) {
  if (!context.db) return;
  auto report = sessions_scan(*context.db);
  if (!report) {
    std::string text = report.error().display();
    if (context.first_scan) {
      std::lock_guard g(context.first_scan->lock);
      context.first_scan->outcome.emplace(text);
    }
    if (context.events) context.events("scan-failed", Json(text));
    return;
  }
  report->changed_sessions.clear();
  Json body = scan_report_to_json(*report);
  app_event_add(*context.db, "scan", body);
  if (context.first_scan) {
    std::lock_guard g(context.first_scan->lock);
    context.first_scan->outcome.emplace(*report);
  }
  if (context.events) context.events("scan-done", body);
}

}  // namespace tv
