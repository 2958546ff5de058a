// What the installation report and the installer pages need of the desktop: the values the
// installer records for the current user, the folders where it puts shortcuts, and the
// windows of a running installer. On Linux an installation records nothing of the kind and
// installers have no windows the engine can read: the values are absent, the shortcuts are
// the desktop entries in the desktop folder and the applications menu, and the window list
// is empty. Tests put a fake in place of the windows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tv::platform {

/// A text value the installer recorded for the current user ("version", "install_location",
/// "run"); absent when none was recorded.
std::optional<std::string> install_record_text(const std::string& value);

/// The name a shortcut to the studio has on this system (compared without ASCII case).
std::string studio_shortcut_name();
/// The folders searched for shortcuts, in order; a folder the system does not name is left out.
std::vector<std::string> shortcut_roots();

/// One window of an installer, as the system lists a top window's children.
struct InstallerWindow {
  uint64_t id = 0;
  std::string class_name;  // at most 128 characters
  uint32_t style = 0;      // its low four bits tell button kinds apart
  std::string text;
  bool visible = false;
  bool exists = true;
  uint32_t pid = 0;
  /// The check state when asked (nonzero: ticked or undecided); none when the window did
  /// not answer within its time.
  std::optional<int> check_state;
};

/// The windows of running installers.
class InstallerWindows {
 public:
  virtual ~InstallerWindows() = default;
  /// The children of a top window, nested ones included, in the system's order.
  virtual std::vector<InstallerWindow> children(uint64_t top) = 0;
  virtual std::string title(uint64_t top) = 0;
  /// Clicks the window; false when it did not take the click within 2 seconds.
  virtual bool click(uint64_t window) = 0;
};

/// The system's installer windows (on Linux: none).
InstallerWindows& installer_windows();

}  // namespace tv::platform
