// The studio window's states, its events, the tray and its menu, and the quit that starts
// in the tray. The window `main` is made by the studio and never destroyed: a close request
// hides it.
#pragma once

#include <string_view>

#include "engine/base/error.h"
#include "platform/web_view.h"

namespace tv {

class StudioApp;

/// Stores the flag in the window-visible cell (when the state is registered) and sends
/// `window-visible` with it.
void window_visible_set(StudioApp& app, bool visible);

/// Focus gained: visible. Close requested: hidden (the close itself is refused).
void window_event_handle(StudioApp& app, std::string_view label, platform::WindowEvent event);

/// Shows, un-minimizes and focuses the window, or has it made on the main thread.
void main_window_show(StudioApp& app);

/// Makes the window `main` when it does not exist (main thread).
void main_window_ensure(StudioApp& app);

/// The window exists and is visible, focused and not minimized.
bool studio_in_front(StudioApp& app);

/// The tray's menu item: `open` shows the window, `quit` starts quit_ask on the pool.
void tray_menu_handle(StudioApp& app, std::string_view id);

/// Makes the tray icon with its two items ("Tollivane", and "Quit" or "終了"); main thread.
Result<void> studio_tray_make(StudioApp& app, const std::string& icon_path);

/// The tray's quit: with runs working or waiting for input the window comes forward and
/// the page gets `ask-quit` with the engine's `live` answer; otherwise the studio quits
/// (the engine told `leave`).
void quit_ask(StudioApp& app);

}  // namespace tv
