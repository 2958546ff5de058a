// What an installation of the studio left behind, and the pages of a running installer that
// the person clicks through from another computer: the installed files with their sizes and
// SHA-256 digests, the recorded version, location and start-at-login value, the shortcuts;
// an installer page's buttons, tick boxes and texts; and the checks on a captured picture.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json.h"

namespace tv {

namespace platform {
class InstallerWindows;
struct InstallerWindow;
}  // namespace platform

/// The report: folder, files, version, install_location, shortcuts, run. A link at or in
/// the folder ends it with an error, as does a file that cannot be read.
std::expected<Json, std::string> install_report(const std::string& folder);

enum class ControlKind { push_button, toggle, other };
/// A "button" window (any ASCII case) by its style's low four bits: 0-1 push, 2-6 and 9 toggles.
ControlKind control_kind(const platform::InstallerWindow& window);
/// Whether a control's label (without "&", ASCII lower-case) offers to delete the data.
bool control_is_delete_data_option(const platform::InstallerWindow& window);
/// The page of an installer: window, title, controls, texts.
Json installer_page_read(platform::InstallerWindows& windows, uint64_t top, uint32_t pid);
/// Clicks a button; the error when it did not answer.
std::expected<void, std::string> installer_button_click(platform::InstallerWindows& windows, uint64_t window);
/// Whether a capture (four bytes a pixel: red, green, blue, alpha) is usable; the reason
/// when not.
std::expected<void, std::string> installer_picture_check(uint32_t width, uint32_t height,
                                                         const std::vector<uint8_t>& rgba);

}  // namespace tv
