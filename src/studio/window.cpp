// The studio window, the tray and the tray's quit.
#include "src/studio/window.h"

#include <nlohmann/json.hpp>

#include "platform/tray.h"
#include "src/studio/bridge.h"
#include "src/studio/commands.h"
#include "src/studio/config.h"
#include "src/studio/state.h"

namespace tv {

namespace {
constexpr std::string_view kMain = "main";
}

void window_visible_set(StudioApp& app, bool visible) {
  if (auto engine = app.engine()) engine->window_visible->store(visible);
  studio_emit(app, "window-visible", Json(visible));
}

void window_event_handle(StudioApp& app, std::string_view label, platform::WindowEvent event) {
  switch (event) {
    case platform::WindowEvent::focus_gained:
      window_visible_set(app, true);
      break;
    case platform::WindowEvent::close_requested:
      window_visible_set(app, false);
      if (auto* shell = app.shell()) shell->window_hide(label);
      break;
  }
}

void main_window_show(StudioApp& app) {
  if (!app.engine()) return;
  auto* shell = app.shell();
  if (!shell) return;
  window_visible_set(app, true);
  if (shell->window_exists(kMain)) {
    shell->window_show(kMain);
    shell->window_unminimize(kMain);
    shell->window_focus(kMain);
    return;
  }
  shell->post([&app] { main_window_ensure(app); });
}

void main_window_ensure(StudioApp& app) {
  auto* shell = app.shell();
  if (!shell || shell->window_exists(kMain)) return;
  shell->window_create(studio_window_setup());
}

bool studio_in_front(StudioApp& app) {
  auto* shell = app.shell();
  return shell && shell->window_visible(kMain) && shell->window_focused(kMain) && !shell->window_minimized(kMain);
}

void tray_menu_handle(StudioApp& app, std::string_view id) {
  if (id == "open") {
    main_window_show(app);
  } else if (id == "quit") {
    // The question may wait for the engine; the main thread does not.
    if (!app.pool().submit([&app] { quit_ask(app); })) studio_quit(app, false);
  }
}

Result<void> studio_tray_make(StudioApp& app, const std::string& icon_path) {
  platform::TraySetup setup;
  setup.id = "main";
  setup.icon_path = icon_path;
  setup.tooltip = kStudioName;
  setup.items = {{"open", kStudioName}, {"quit", app.lang == "ja" ? "終了" : "Quit"}};
  setup.chosen = [&app](std::string_view id) { tray_menu_handle(app, id); };
  auto tray = platform::tray_create(setup);
  if (!tray) return std::unexpected(tray.error());
  app.tray = std::move(*tray);
  return {};
}

void quit_ask(StudioApp& app) {
  auto engine = app.engine();
  if (engine) {
    auto live = engine_link_request(*engine->holder, "live", Json::object());
    if (live && *live && (*live)->is_array()) {
      for (const Json& item : **live) {
        if (!item.is_object()) continue;
        auto run = item.find("run");
        if (run == item.end() || !run->is_object()) continue;
        auto state = run->find("state");
        if (state != run->end() && state->is_string() &&
            (*state == "working" || *state == "waiting_input")) {
          main_window_show(app);
          studio_emit(app, "ask-quit", **live);
          return;
        }
      }
    }
  }
  studio_quit(app, false);
}

}  // namespace tv
