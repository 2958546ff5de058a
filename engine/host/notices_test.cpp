#include "engine/host/notices.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "engine/store/db.h"
#include "tests/support/engine_process.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

TEST(EngineNotices, EventCarriesTheSixKeysInOrder) {
  Notice n;
  n.session_id = "claude:abc";
  n.kind = "permission";
  n.again = true;
  n.title = "Shop <main> & co";
  n.lines = {"wants to run npm test", "second", "third"};
  n.quiet = true;
  std::vector<std::pair<std::string, std::string>> sent;
  notice_event_emit([&sent](std::string_view name, const Json& payload) { sent.emplace_back(name, payload.dump()); },
                    n);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "notice");
  EXPECT_EQ(sent[0].second,
            R"({"session_id":"claude:abc","kind":"permission","again":true,"title":"Shop <main> & co",)"
            R"("lines":["wants to run npm test","second","third"],"quiet":true})");
  // The form reads back whole.
  auto back = notice_read(Json::parse(sent[0].second));
  ASSERT_TRUE(back);
  EXPECT_EQ(notice_json(*back).dump(), sent[0].second);
}

TEST(EngineNotices, PushedNoticesAreReadStrictly) {
  const std::string whole =
      R"({"quiet":false,"lines":["a"],"title":"T","again":false,"kind":"store","session_id":"codex:1","extra":1})";
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"any order, extra keys ignored", whole, true},
      {"unknown kind", R"({"session_id":"s","kind":"weather","again":false,"title":"T","lines":[],"quiet":false})",
       false},
      {"missing quiet", R"({"session_id":"s","kind":"ready","again":false,"title":"T","lines":[]})", false},
      {"again not a flag", R"({"session_id":"s","kind":"ready","again":1,"title":"T","lines":[],"quiet":false})",
       false},
      {"a line not text", R"({"session_id":"s","kind":"ready","again":false,"title":"T","lines":[2],"quiet":false})",
       false},
      {"not an object", R"(["notice"])", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notice_read(Json::parse(c.text)).has_value(), c.ok) << c.what;
  }
  EXPECT_EQ(notice_read(Json::parse(whole))->kind, "store");
}

TEST(EngineNotices, ListenPortIsRecordedAsNotOpened) {
  test::TempDir dir;
  auto engine = test::EngineProcess::start(dir.path(), {"--listen", "47999"}, dir.file("stderr.txt"));
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->wait_ready()) << test::read_file(dir.file("stderr.txt"));
  engine->stop();
  auto db = db_open(dir.file("tollivane.db"));
  ASSERT_TRUE(db) << db.error().display();
  auto conn = (*db)->lock();
  auto st = conn->prepare("SELECT body FROM app_events WHERE kind = 'door'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step().value_or(false)) << "no record of the port that is not listened on";
  EXPECT_EQ(st->text(0),
            R"({"error":"this engine does not listen for other computers yet; port 47999 is not opened"})");
  EXPECT_NE(test::read_file(dir.file("stderr.txt")).find("does not listen for other computers"), std::string::npos);
}

}  // namespace
}  // namespace tv
