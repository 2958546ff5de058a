// A notice the desktop does not take is recorded as an app event, and nothing else.
#include "src/studio/notices.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/scoped_env.h"
#include "tests/support/studio_engine.h"

namespace tv {
namespace {

TEST(ToastShow, ANoticeTheDesktopDoesNotTakeIsRecorded) {
  // Without a session bus there is no notification service to take it.
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  test::StudioEngine s;
  Notice n;
  n.title = "Done <now> & \"then\"";
  n.lines = {"one", "two", "three"};
  n.session_id = "s-9";
  n.kind = "finished";
  toast_show(s.app, s.engine->context->db, n);
  auto conn = s.engine->context->db->lock();
  auto st = conn->query("SELECT kind, body FROM app_events ORDER BY id");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "notice");
  Json body = Json::parse(st->text(1));
  EXPECT_EQ(body["kind"], "finished");
  EXPECT_EQ(body["session"], "s-9");
  EXPECT_FALSE(body["error"].get<std::string>().empty());
  EXPECT_FALSE(*st->step());
  EXPECT_TRUE(s.shell.events_copy().empty());
}

}  // namespace
}  // namespace tv
