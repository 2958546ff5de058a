// The studio's fixed application configuration: its identity, its one window, the content
// security policy of its page and the script put into the page before it runs.
#pragma once

#include <string>

#include "platform/web_view.h"

namespace tv {

inline constexpr const char* kStudioAppId = "com.tollivane.studio";
inline constexpr const char* kStudioName = "Tollivane";
inline constexpr const char* kStudioVersion = "0.1.0";
/// The application scheme the page is served from (tollivane://app/).
inline constexpr const char* kStudioScheme = "tollivane";

/// The policy sent with the page document: the configured six directives and the
/// script-src that the page needs (its own scripts only; it has no inline script).
std::string studio_content_policy();

/// The studio window: label `main`, 1440 × 900 (at least 900 × 600), centred, frameless,
/// showing /index.html, with the script that tells the page it is not on a Mac.
platform::WindowSetup studio_window_setup();

}  // namespace tv
