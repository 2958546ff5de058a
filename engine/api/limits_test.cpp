#include "engine/api/limits.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/host/context.h"
#include "engine/store/db.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

class UsageCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db_open(dir_.file("data/tollivane.db"));
    ASSERT_TRUE(db) << db.error().display();
    ctx_.db = *db;
    ctx_.data = dir_.file("data");
  }
  ApiOutcome run(std::string_view name, const Json& args) { return api_dispatch(ctx_, name, args); }
  test::TempDir dir_;
  EngineContext ctx_;
};

TEST_F(UsageCommands, TheCommandsAnswerThroughTheDispatcher) {
  auto out = run("session_usage", Json::object());
  ASSERT_TRUE(out.is_refused());
  EXPECT_EQ(out.refusal.get().dump(), "\"the request does not say `id`\"");
  out = run("session_usage", Json{{"id", "claude:none"}});
  ASSERT_TRUE(out.is_answered());
  EXPECT_EQ(out.answer, "null");

  {
    auto c = ctx_.db->lock();
    ASSERT_TRUE(c->run("INSERT INTO usage_rows(key, provider, session_id, model, at_ms, cost_micro) "
                       "VALUES('k', 'claude', 'claude:s', 'm', 1740875400000, 1500000)"));
    ASSERT_TRUE(c->run("INSERT INTO limit_events(at_ms, provider, kind, body) VALUES(5, 'claude', 'jump', '{}')"));
  }
  out = run("usage_export", Json{{"span", {{"provider", "claude"}}}});
  ASSERT_TRUE(out.is_answered()) << out.refusal.get().dump();
  const std::string path = Json::parse(out.answer).get<std::string>();
  EXPECT_EQ(path.rfind(dir_.file("data/exports/usage-"), 0), 0u) << path;
  const std::string csv = test::read_file(path);
  EXPECT_EQ(csv.rfind("\xEF\xBB\xBF" "day,project,", 0), 0u);
  EXPECT_NE(csv.find(",claude:s,claude,1,0,0,0,0,0,1.500000,0\r\n"), std::string::npos) << csv;

  out = run("limits_now", Json::object());
  ASSERT_TRUE(out.is_answered());
  Json limits = Json::parse(out.answer);
  EXPECT_EQ(limits["events"].dump(),
            R"([{"at_ms":5,"provider":"claude","account_id":0,"limit_id":"","window":"","kind":"jump","body":{}}])");
  EXPECT_EQ(limits["filling"], false);
}

}  // namespace
}  // namespace tv
