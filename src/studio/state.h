// The studio process's shared state: the `Engine` value that setup registers once (the
// studio's engine context, this computer's id, the window-visible cell, the link to the
// local engine and the duties handle) and the application around it (the window shell,
// the worker pool, the program's arguments, the tray).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/core/context.h"
#include "engine/host/state.h"
#include "engine/link/caller.h"
#include "platform/tray.h"
#include "platform/web_view.h"
#include "src/studio/pool.h"

namespace tv {

class DutiesHandle;

struct Engine {
  std::shared_ptr<EngineContext> context;
  std::string computer_id;
  /// True while the studio window is shown; plain reads and writes, no lock.
  std::shared_ptr<std::atomic<bool>> window_visible;
  std::shared_ptr<EngineLinkHolder> holder;
  /// Present when this process runs the background duties.
  std::shared_ptr<DutiesHandle> duties;
};

/// The studio application. The shell pointer is set when the shell runs the setup and
/// stays valid for the rest of the process.
class StudioApp {
 public:
  explicit StudioApp(std::vector<std::string> args) : args_(std::move(args)) {}

  platform::Shell* shell() const { return shell_.load(); }
  void shell_set(platform::Shell* shell) { shell_.store(shell); }

  /// The registered state; null until setup registered it.
  std::shared_ptr<Engine> engine() const {
    std::lock_guard g(engine_lock_);
    return engine_;
  }
  /// Registers the state; a second value is dropped and the first stays.
  void engine_register(std::shared_ptr<Engine> engine) {
    std::lock_guard g(engine_lock_);
    if (!engine_) engine_ = std::move(engine);
  }

  const std::vector<std::string>& args() const { return args_; }
  WorkPool& pool() { return pool_; }

  /// The studio's language for the tray ("en" or "ja"), read once at setup.
  std::string lang = "en";
  /// The tray icon; made by setup on the main thread.
  std::unique_ptr<platform::Tray> tray;
  /// The program file used for the engine start and the relaunch (this program).
  std::string program;
  /// Held while the page's probe report is written, so two reports never mix.
  std::mutex probe_report_lock;

 private:
  std::atomic<platform::Shell*> shell_{nullptr};
  mutable std::mutex engine_lock_;
  std::shared_ptr<Engine> engine_;  // guarded by engine_lock_
  std::vector<std::string> args_;
  WorkPool pool_{32, 4096};
};

}  // namespace tv
