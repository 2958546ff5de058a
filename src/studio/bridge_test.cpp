// The event bridge on a FakeShell: pushes of the engine and events of the studio's areas.
#include "src/studio/bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/sessions/homes.h"
#include "engine/sessions/records.h"
#include "tests/support/studio_engine.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

struct PushCase {
  const char* what;
  bool visible;
  const char* name;
  const char* line;
  Events page;
};

TEST(EnginePush, ReachesThePageAsTheTableSays) {
  const PushCase cases[] = {
      {"alerts-changed without data", true, "alerts-changed", R"({"push":"alerts-changed"})", {{"alerts-changed", "null"}}},
      {"data passes unchanged", true, "studio", R"({"push":"studio","data":{"a":[1]}})", {{"studio", R"({"a":[1]})"}}},
      {"run shown", true, "run", R"({"push":"run","run":12})", {{"run-changed", "12"}}},
      {"run hidden", false, "run", R"({"push":"run","run":12})", {}},
      {"run without id", true, "hooks", R"({"push":"hooks"})", {{"run-changed", "0"}}},
      {"far run", true, "far", R"({"push":"far","from":"c2","what":"run","said":{"run":7}})",
       {{"far-changed", R"("c2")"}, {"run-changed", "7"}}},
      {"far scan", true, "far", R"({"push":"far","from":"c2","what":"scan-done"})", {{"far-changed", R"("c2")"}}},
      {"far setup", true, "far", R"({"push":"far","what":"setup-changed"})", {{"setup-changed", R"("")"}}},
      {"far attachment", true, "far", R"({"push":"far","from":"c2","what":"attachment-changed","said":{"id":"x"}})",
       {{"attachment-changed", R"({"id":"x"})"}}},
      {"far unknown", true, "far", R"({"push":"far","from":"c2","what":"agent-changed"})", {}},
      {"far without what", true, "far", R"({"push":"far","from":"c2","what":3})", {}},
      {"far hidden", false, "far", R"({"push":"far","from":"c2","what":"run","said":{"run":7}})", {}},
      {"mail passes on", true, "mail-changed", R"({"push":"mail-changed","data":{"mailbox":3}})",
       {{"mail-changed", R"({"mailbox":3})"}}},
  };
  for (const auto& c : cases) {
    test::StudioEngine s(!c.visible);
    engine_push_handle(s.app, s.channels.senders, s.engine->window_visible, c.name, Json::parse(c.line));
    EXPECT_EQ(s.shell.events_copy(), c.page) << c.what;
  }
}

TEST(EnginePush, RunWakesTheDutiesShownOrNot) {
  test::StudioEngine s(true);
  engine_push_handle(s.app, s.channels.senders, s.engine->window_visible, "run", Json::parse(R"({"run":12})"));
  engine_push_handle(s.app, s.channels.senders, s.engine->window_visible, "run", Json::parse(R"({"run":-4})"));
  auto first = s.channels.receivers.runs.try_recv();
  auto second = s.channels.receivers.runs.try_recv();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->run, 12);
  EXPECT_EQ(second->run, 0);
  EXPECT_TRUE(s.channels.receivers.wake.try_recv());
}

TEST(EnginePush, FaceShowBringsTheWindow) {
  test::StudioEngine s(true);
  s.shell.window_create(platform::WindowSetup{});
  s.shell.window_hide("main");
  engine_push_handle(s.app, s.channels.senders, s.engine->window_visible, "face-show", Json::object());
  EXPECT_TRUE(s.shell.window_visible("main"));
  EXPECT_TRUE(s.engine->window_visible->load());
  EXPECT_EQ(s.shell.events_copy(), (Events{{"window-visible", "true"}}));
}

TEST(StudioEvents, AccountsNeverAndSessionsOnlyWhileShown) {
  test::StudioEngine s(true);
  s.engine->context->events("accounts-changed", Json(nullptr));
  s.engine->context->events("sessions-changed", Json(nullptr));
  s.engine->context->events("alerts-changed", Json(nullptr));
  s.engine->window_visible->store(true);
  s.engine->context->events("sessions-changed", Json(1));
  s.engine->context->events("accounts-changed", Json(nullptr));
  EXPECT_EQ(s.shell.events_copy(), (Events{{"alerts-changed", "null"}, {"sessions-changed", "1"}}));
}

// An account added in the studio: the change of accounts makes the session folders of the
// process follow, without the page hearing of it.
TEST(StudioEvents, AccountsChangedRefreshesTheAccountFolders) {
  test::StudioEngine s(true);
  ASSERT_TRUE(s.engine->context->db->lock()->run(
      "INSERT INTO accounts(name, folder, folder_key, created_at, provider) VALUES ('w', '/acc/w', 'k', '2025-01-01', 'codex')"));
  s.engine->context->events("accounts-changed", Json(nullptr));
  const std::vector<std::string> want{"/acc/w/sessions"};
  test::wait_until([&] { return account_session_folders_get(Provider::codex) == want; }, std::chrono::seconds(10),
                   std::chrono::milliseconds(5));
  EXPECT_EQ(account_session_folders_get(Provider::codex), want);
  EXPECT_TRUE(s.shell.events_copy().empty());
  account_session_folders_set(Provider::codex, {});
}

}  // namespace
}  // namespace tv
