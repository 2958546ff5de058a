// The tray icon beside the clock with its menu. The Linux form is an ayatana-appindicator,
// whose menu opens on either click.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"

namespace tv::platform {

struct TrayItem {
  std::string id;
  std::string label;
};

struct TraySetup {
  std::string id;
  /// A PNG file; empty: the default icon.
  std::string icon_path;
  std::string tooltip;
  std::vector<TrayItem> items;
  /// The chosen item's id, on the main thread.
  std::function<void(std::string_view id)> chosen;
  /// Made with the icon hidden (shown_set(true) shows it).
  bool hidden = false;
};

/// Shown while it lives.
class Tray {
 public:
  virtual ~Tray() = default;
  /// Changes the tooltip (main thread).
  virtual void tooltip_set(const std::string& tooltip) = 0;
  /// Shows or hides the icon (main thread).
  virtual void shown_set(bool shown) = 0;
};

/// Makes the tray icon and its menu (main thread); the error names what could not be made.
Result<std::unique_ptr<Tray>> tray_create(const TraySetup& setup);

}  // namespace tv::platform
