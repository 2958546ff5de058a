#include "platform/installer.h"

#include <cstdlib>

#include "platform/folders.h"

namespace tv::platform {

namespace {

class NoInstallerWindows final : public InstallerWindows {
 public:
  std::vector<InstallerWindow> children(uint64_t) override { return {}; }
  std::string title(uint64_t) override { return {}; }
  bool click(uint64_t) override { return false; }
};

}  // namespace

std::optional<std::string> install_record_text(const std::string&) { return std::nullopt; }

std::string studio_shortcut_name() { return "tollivane.desktop"; }

std::vector<std::string> shortcut_roots() {
  std::vector<std::string> roots;
  if (const char* desktop = std::getenv("XDG_DESKTOP_DIR"); desktop && *desktop == '/') {
    roots.emplace_back(desktop);
  } else if (auto home = home_dir()) {
    roots.push_back(*home + "/Desktop");
  }
  if (auto data = data_home()) roots.push_back(*data + "/applications");
  return roots;
}

InstallerWindows& installer_windows() {
  static NoInstallerWindows none;
  return none;
}

}  // namespace tv::platform
