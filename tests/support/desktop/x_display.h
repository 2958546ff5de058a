// A private X display for tests of windows (Xvfb on a free display number, started once
// per test program and ended with it), the top-level windows on it, and screenshots.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace tv::test {

/// Starts Xvfb once per process (1600 × 1000, 24 bits) and points DISPLAY at it. Gives the
/// display's name (":N"), or why there is none (no Xvfb): tests skip with that text.
std::expected<std::string, std::string> x_display();

/// Starts a D-Bus session bus of its own once per process and points
/// DBUS_SESSION_BUS_ADDRESS at it; its address, or why there is none.
std::expected<std::string, std::string> session_bus();

struct XWindowSeen {
  std::string title;
  bool mapped = false;
  int width = 0;
  int height = 0;
};

/// The top-level windows with a title on DISPLAY (children of the root and, when a
/// window manager framed them, of its frames).
std::vector<XWindowSeen> x_windows();

/// Mapped top-level windows whose title is `title`.
int x_windows_shown(const std::string& title);

/// Writes the whole screen as PNG; false when it could not.
bool x_screenshot(const std::string& png_path);

/// How many pixels of the screenshot's area match the colour (0xRRGGBB) exactly.
long x_pixels_of(unsigned rgb);

/// The folder for the tests' output files under the build folder (made when missing).
std::string test_output_dir();

}  // namespace tv::test
