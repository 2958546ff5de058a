// What an engine without a window shows on the desktop: its tray icon with two items and
// its notices. The engine library has no window code: the program hands the engine the
// desktop library's form (engine_desk_new), tests hand it their own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/base/error.h"
#include "platform/notify.h"

namespace tv::platform {

struct EngineTraySetup {
  std::string first_label;
  std::string second_label;
  /// Menu item 1 (and the icon's own activation); run on the desk's thread.
  std::function<void()> first;
  /// Menu item 2; run on the desk's thread.
  std::function<void()> second;
};

/// The desktop of a headless engine. Every call may come from any thread and returns
/// without waiting for the desktop; the actions run on the desk's own thread.
class EngineDesk {
 public:
  virtual ~EngineDesk() = default;
  /// Makes the tray with its menu, the icon hidden; the error says why there is none (also
  /// when this desk made one before).
  virtual Result<void> tray_make(const EngineTraySetup& setup) = 0;
  /// Shows the icon with `tooltip`, or changes the tooltip of the shown icon.
  virtual void tray_show(const std::string& tooltip) = 0;
  /// Hides the icon; nothing when it is hidden.
  virtual void tray_remove() = 0;
  /// Shows a notice; its `clicked` runs on the desk's thread. The error says why not.
  virtual Result<void> notice_show(const DesktopNotice& notice) = 0;
};

/// The process's one desk (its thread turns the default main context): on Linux
/// ayatana-appindicator and libnotify on the thread "host-tray", started on first use;
/// `app_name` of the first call names the notices. Defined by the desktop library.
std::shared_ptr<EngineDesk> engine_desk_new(const std::string& app_name);

}  // namespace tv::platform
