// The desk of a headless engine on Linux: one thread, "host-tray", turns the default GLib
// main context; the tray (an ayatana-appindicator with a GTK menu) and the notices
// (libnotify, whose clicks arrive on the context that showed them) live on it. Calls from
// other threads are posted to it as idle sources. At the process's exit the loop is ended
// before the libraries unload: a tray still being made on the thread would otherwise call
// into X after libX11 was finalised and crash the exit.
#include "platform/engine_desk.h"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "platform/thread_name.h"
#include "platform/tray.h"

namespace tv::platform {

namespace {

constexpr auto kDeskAnswerWait = std::chrono::seconds(10);
// How long the exit waits for the desk thread to leave its loop.
constexpr auto kDeskEndWait = std::chrono::seconds(2);

// What the desk thread owns; only that thread touches `tray` and `loop`.
struct DeskThread {
  std::string app_name;
  std::once_flag started;
  bool gtk_ok = false;  // written before the loop runs, read on the desk thread only
  std::unique_ptr<Tray> tray;
  GMainLoop* loop = nullptr;
  std::mutex end_lock;
  std::condition_variable end_seen;
  bool ended = false;  // guarded by end_lock
};

// The desk of the process, for the exit handler; set once, when its thread starts.
std::shared_ptr<DeskThread>& desk_of_process() {
  static auto* desk = new std::shared_ptr<DeskThread>();  // never destroyed: read at exit
  return *desk;
}

// Runs `work` on the desk thread's loop (the default main context).
void desk_post(std::function<void()> work) {
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// Runs `work` on the desk thread and waits for its answer.
Result<void> desk_ask(std::function<Result<void>()> work) {
  auto answer = std::make_shared<std::promise<Result<void>>>();
  auto future = answer->get_future();
  desk_post([answer, work = std::move(work)] { answer->set_value(work()); });
  if (future.wait_for(kDeskAnswerWait) != std::future_status::ready) return fail("the desktop did not answer");
  return future.get();
}

// The body of the thread "host-tray": GTK (for the tray; without a display the notices still
// work), then the default main context's loop for as long as the process lives.
// Set on the desk thread: an exit called from it must not wait for its own loop to end.
thread_local bool on_desk_thread = false;

void engine_tray_thread(std::shared_ptr<DeskThread> desk) {
  on_desk_thread = true;
  thread_name_set("host-tray");
  desk->gtk_ok = gtk_init_check(nullptr, nullptr);
  desk->loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(desk->loop);
  {
    std::lock_guard lock(desk->end_lock);
    desk->ended = true;
  }
  desk->end_seen.notify_all();
}

// At exit: ends the desk thread's loop after the work posted before, and waits a short
// while for the thread to leave it.
void desk_thread_end() {
  std::shared_ptr<DeskThread> desk = desk_of_process();
  if (!desk || on_desk_thread) return;
  desk_post([desk] {
    if (desk->loop) g_main_loop_quit(desk->loop);
  });
  std::unique_lock lock(desk->end_lock);
  desk->end_seen.wait_for(lock, kDeskEndWait, [&] { return desk->ended; });
}

class GtkEngineDesk : public EngineDesk {
 public:
  explicit GtkEngineDesk(std::string app_name) : desk_(std::make_shared<DeskThread>()) {
    desk_->app_name = std::move(app_name);
  }

  Result<void> tray_make(const EngineTraySetup& setup) override {
    if (auto r = started(); !r) return r;
    return desk_ask([desk = desk_, setup]() -> Result<void> {
      if (!desk->gtk_ok) return fail("no display for the tray");
      if (desk->tray) return fail("the tray exists");
      TraySetup tray;
      tray.id = desk->app_name + "-engine";
      tray.items = {{"open", setup.first_label}, {"stop", setup.second_label}};
      tray.chosen = [first = setup.first, second = setup.second](std::string_view id) {
        if (id == "open" && first) first();
        if (id == "stop" && second) second();
      };
      tray.hidden = true;
      auto made = tray_create(tray);
      if (!made) return std::unexpected(made.error());
      desk->tray = std::move(*made);
      return {};
    });
  }

  void tray_show(const std::string& tooltip) override {
    if (!started()) return;
    desk_post([desk = desk_, tooltip] {
      if (!desk->tray) return;
      desk->tray->tooltip_set(tooltip);
      desk->tray->shown_set(true);
    });
  }

  void tray_remove() override {
    if (!started()) return;
    desk_post([desk = desk_] {
      if (desk->tray) desk->tray->shown_set(false);
    });
  }

  Result<void> notice_show(const DesktopNotice& notice) override {
    if (auto r = started(); !r) return r;
    return desk_ask([desk = desk_, notice] { return desktop_notice_show(desk->app_name, notice); });
  }

 private:
  // Starts the desk thread once; the error when it could not start.
  Result<void> started() {
    bool ok = true;
    std::call_once(desk_->started, [&] {
      try {
        std::thread(engine_tray_thread, desk_).detach();
        desk_of_process() = desk_;
        std::atexit(desk_thread_end);
      } catch (const std::system_error&) {
        ok = false;
      }
    });
    if (!ok) thread_failed_ = true;
    if (thread_failed_) return fail("the desktop thread could not start");
    return {};
  }

  std::shared_ptr<DeskThread> desk_;
  std::atomic<bool> thread_failed_{false};
};

}  // namespace

std::shared_ptr<EngineDesk> engine_desk_new(const std::string& app_name) {
  // One per process: the default main context has one thread to turn it.
  static std::shared_ptr<EngineDesk> desk = std::make_shared<GtkEngineDesk>(app_name);
  return desk;
}

}  // namespace tv::platform
