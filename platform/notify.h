// Desktop notifications. The Linux form is libnotify, with a default action for the click.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/base/error.h"

namespace tv::platform {

struct DesktopNotice {
  std::string title;
  /// Shown one per line.
  std::vector<std::string> lines;
  /// Shown small below the lines (this computer's name); empty: none.
  std::string attribution;
  bool quiet = false;
  /// Run on the main thread when the person clicks the notification.
  std::function<void()> clicked;
};

/// Shows the notice under the application's name; the error says why it was not shown.
Result<void> desktop_notice_show(const std::string& app_name, const DesktopNotice& notice);

}  // namespace tv::platform
