// The window's states, the tray's quit and a notification's click, on a FakeShell.
#include "src/studio/window.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/store/settings.h"
#include "src/studio/notices.h"
#include "tests/support/fake_engine.h"
#include "tests/support/studio_engine.h"

namespace tv {
namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

TEST(WindowEvents, CloseHidesAndFocusShows) {
  test::StudioEngine s;
  main_window_ensure(s.app);
  window_event_handle(s.app, "main", platform::WindowEvent::close_requested);
  EXPECT_FALSE(s.shell.window_visible("main"));
  EXPECT_TRUE(s.shell.window_exists("main"));
  EXPECT_FALSE(s.engine->window_visible->load());
  window_event_handle(s.app, "main", platform::WindowEvent::focus_gained);
  window_event_handle(s.app, "main", platform::WindowEvent::focus_gained);
  EXPECT_TRUE(s.engine->window_visible->load());
  EXPECT_EQ(s.shell.events_copy(),
            (Events{{"window-visible", "false"}, {"window-visible", "true"}, {"window-visible", "true"}}));
}

TEST(MainWindowShow, MakesTheWindowAfterAHiddenStartWithThePageScript) {
  test::StudioEngine s(true);
  ASSERT_FALSE(s.shell.window_exists("main"));
  main_window_show(s.app);
  ASSERT_TRUE(s.shell.window_exists("main"));
  EXPECT_EQ(s.shell.windows["main"].setup.init_script, "window.__TOLLIVANE_MAC__ = false;");
  EXPECT_EQ(s.shell.windows["main"].setup.min_width, 900);
  EXPECT_TRUE(s.engine->window_visible->load());
}

TEST(StudioInFront, OnlyVisibleFocusedAndNotMinimized) {
  test::StudioEngine s;
  EXPECT_FALSE(studio_in_front(s.app));
  main_window_ensure(s.app);
  EXPECT_TRUE(studio_in_front(s.app));
  s.shell.windows["main"].minimized = true;
  EXPECT_FALSE(studio_in_front(s.app));
  s.shell.windows["main"].minimized = false;
  s.shell.windows["main"].focused = false;
  EXPECT_FALSE(studio_in_front(s.app));
}

TEST(QuitAsk, LiveRunsAskThePageOtherwiseTheStudioLeaves) {
  struct Case {
    const char* live;
    bool asks;
  } cases[] = {
      {R"([{"run":{"state":"ready"}},{"run":{"state":"waiting_input"}}])", true},
      {R"([{"run":{"state":"working"}}])", true},
      {R"([{"run":{"state":"ready"}},{"run":"working"}])", false},
      {R"({"run":{"state":"working"}})", false},
  };
  for (const auto& c : cases) {
    test::StudioEngine s(true);
    test::FakeEngine engine(s.dir.path(), s.engine->computer_id);
    engine.answer_set("live", {{"ok", Json::parse(c.live)}});
    quit_ask(s.app);
    if (c.asks) {
      EXPECT_FALSE(s.shell.exit_copy()) << c.live;
      EXPECT_TRUE(s.shell.window_exists("main"));
      EXPECT_EQ(s.shell.events_copy().back(), (std::pair<std::string, std::string>{"ask-quit", json_dump(Json::parse(c.live))}));
      EXPECT_FALSE(engine.request_wait("leave", std::chrono::milliseconds(0)));
    } else {
      EXPECT_EQ(s.shell.exit_copy(), 0) << c.live;
      EXPECT_TRUE(engine.request_wait("leave")) << c.live;
    }
  }
}

TEST(QuitAsk, WithoutAnEngineQuitsAtOnce) {
  test::StudioEngine s;
  quit_ask(s.app);
  EXPECT_EQ(s.shell.exit_copy(), 0);
  EXPECT_EQ(s.starts->load(), 0);
}

TEST(ToastClicked, OpensTheSessionOrKeepsItForThePage) {
  test::StudioEngine s(true);
  toast_clicked(s.app, s.engine->context->db, "chat:12");
  auto kept = settings_get(*s.engine->context->db, "open.session");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, "chat:12");
  EXPECT_TRUE(s.shell.window_exists("main"));
  toast_clicked(s.app, s.engine->context->db, "s-1");
  EXPECT_EQ(s.shell.events_copy().back(), (std::pair<std::string, std::string>{"open-session", "\"s-1\""}));
}

}  // namespace
}  // namespace tv
