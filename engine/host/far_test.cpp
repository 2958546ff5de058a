#include "engine/host/far.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <time.h>

#include <nlohmann/json.hpp>

#include "engine/base/clock.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

using namespace std::chrono_literals;

// Stands in for the peer line: answers from a script and remembers what it was asked.
class FakeLink : public ComputerLink {
 public:
  explicit FakeLink(std::optional<EngineReply> reply) : reply_(std::move(reply)) {}
  std::optional<EngineReply> request(std::string_view op, const Json& args) override {
    std::lock_guard lock(m_);
    asked.push_back(std::string(op) + " " + json_dump(args));
    return reply_;
  }
  std::vector<std::string> asked;

 private:
  std::mutex m_;
  std::optional<EngineReply> reply_;
};

class HostFar : public ::testing::Test {
 protected:
  void SetUp() override {
    db = dir.db();
    auto c = db->lock();
    ASSERT_TRUE(c->exec(
        "CREATE TABLE IF NOT EXISTS computers(id TEXT PRIMARY KEY, name TEXT NOT NULL, name_user TEXT NOT NULL "
        "DEFAULT '', colour TEXT NOT NULL DEFAULT '', address TEXT NOT NULL, added_ms INTEGER NOT NULL, "
        "last_seen_ms INTEGER, key TEXT NOT NULL DEFAULT '');"
        "INSERT INTO computers(id, name, name_user, address, added_ms) VALUES('c1', 'Desk', 'Big desk', 'net:x', 1);"));
    lines = std::make_shared<ComputerLines>(db);
  }

  std::shared_ptr<ComputerLine> add(const std::string& id, std::optional<EngineReply> reply, bool up = true) {
    auto link = std::make_shared<FakeLink>(std::move(reply));
    auto line = std::make_shared<ComputerLine>(link);
    line->up = up;
    lines->put(id, line);
    return line;
  }

  static FakeLink& fake(ComputerLine& line) { return static_cast<FakeLink&>(*line.link); }

  // The refusal a call gave, written compactly; "answered: …" for an answer.
  std::string call(std::string_view id, std::string_view op = "sessions", const Json& args = Json::object()) {
    auto r = engine_request_for_computer(*lines, id, op, args);
    if (r) return "answered: " + json_dump(*r);
    EXPECT_TRUE(r.error().is_refused());
    return json_dump(r.error().refusal());
  }

  test::TempDb dir;
  std::shared_ptr<Db> db;
  std::shared_ptr<ComputerLines> lines;
};

TEST_F(HostFar, ComputerWithoutALineIsAway) {
  // The name is the computer's own, not the person's name for it.
  EXPECT_EQ(call("c1"), R"({"code":"computer_away","computer":"c1","name":"Desk"})");
  EXPECT_EQ(call("c9"), R"({"code":"computer_away","computer":"c9","name":""})");
}

TEST_F(HostFar, UnreadableComputersListLeavesTheNameEmpty) {
  {
    auto c = db->lock();
    ASSERT_TRUE(c->exec("DROP TABLE computers"));
  }
  EXPECT_EQ(call("c1"), R"({"code":"computer_away","computer":"c1","name":""})");
}

TEST_F(HostFar, LineThatIsDownIsNotAsked) {
  auto line = add("c1", EngineReply(Json{{"pong", true}}), /*up=*/false);
  EXPECT_EQ(call("c1"), R"({"code":"computer_away","computer":"c1","name":"Desk"})");
  EXPECT_TRUE(fake(*line).asked.empty());
  EXPECT_EQ(line->signal_take(0ms), std::nullopt);
}

TEST_F(HostFar, AnswerComesBackAndIsTimed) {
  auto line = add("c1", EngineReply(Json{{"sessions", Json::array({1, 2})}}));
  int64_t before = now_ms();
  EXPECT_EQ(call("c1", "sessions", Json{{"project", 4}}), R"(answered: {"sessions":[1,2]})");
  int64_t after = now_ms();
  ASSERT_EQ(fake(*line).asked, std::vector<std::string>{R"(sessions {"project":4})"});
  EXPECT_GE(line->answered_ms.load(), before);
  EXPECT_LE(line->answered_ms.load(), after);
  EXPECT_EQ(line->signal_take(0ms), std::nullopt);
}

TEST_F(HostFar, RefusalsOfTheOtherEngine) {
  struct Case {
    const char* what;
    std::optional<EngineReply> reply;
    std::string expect;
    bool lost;  // whether the keeping thread is told the line is lost
  } cases[] = {
      {"engine gone becomes away", std::unexpected(Json{{"code", "engine_gone"}, {"reason", "it is not running"}}),
       R"({"code":"computer_away","computer":"c1","name":"Desk"})", true},
      {"no answer at all", std::nullopt, R"({"code":"computer_away","computer":"c1","name":"Desk"})", true},
      {"busy passes unchanged", std::unexpected(Json{{"code", "busy"}}), R"({"code":"busy"})", false},
      {"wrong computer passes unchanged",
       std::unexpected(Json{{"code", "wrong_computer"}, {"asked", "c1"}, {"this", "c7"}}),
       R"({"code":"wrong_computer","asked":"c1","this":"c7"})", false},
      {"a refusal in another shape passes unchanged", std::unexpected(Json{{"reason", "odd"}, {"extra", 1}}),
       R"({"reason":"odd","extra":1})", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto line = add("c1", c.reply);
    EXPECT_EQ(call("c1"), c.expect);
    EXPECT_EQ(line->answered_ms.load(), 0);
    EXPECT_EQ(line->signal_take(0ms), c.lost ? std::optional<int>(kLineSignalLost) : std::nullopt);
  }
}

// A link that holds its request until the test lets it go.
class HeldLink : public ComputerLink {
 public:
  std::optional<EngineReply> request(std::string_view, const Json&) override {
    entered.set_value();
    release.get_future().wait();
    return EngineReply(Json("late"));
  }
  std::promise<void> entered, release;
};

TEST_F(HostFar, RequestsToOtherComputersDoNotWaitForASlowOne) {
  auto held = std::make_shared<HeldLink>();
  auto slow = std::make_shared<ComputerLine>(held);
  slow->up = true;
  lines->put("c1", slow);
  add("c2", EngineReply(Json("quick")));

  auto first = std::async(std::launch::async, [&] { return call("c1"); });
  held->entered.get_future().wait();
  // The registry is free while c1's request waits.
  EXPECT_EQ(call("c2"), R"(answered: "quick")");
  EXPECT_TRUE(lines->remove("c2"));
  EXPECT_FALSE(lines->remove("c2"));
  held->release.set_value();
  EXPECT_EQ(first.get(), R"(answered: "late")");
}

TEST_F(HostFar, DroppingTheRegistryTellsEveryLine) {
  auto a = add("c1", std::nullopt);
  auto b = add("c2", std::nullopt);
  lines.reset();
  EXPECT_EQ(a->signal_take(0ms), kLineSignalDropped);
  EXPECT_EQ(b->signal_take(0ms), kLineSignalDropped);
}

// Runs the body with the process's time zone set to `tz`, then puts the old one back.
template <class F>
void with_time_zone(const char* tz, F body) {
  const char* old = std::getenv("TZ");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("TZ", tz, 1);
  tzset();
  body();
  if (saved)
    setenv("TZ", saved->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(HostFarClock, MinuteOfTheLocalDay) {
  with_time_zone("UTC0", [] {
    EXPECT_EQ(local_minute_of_day(0), 0);
    EXPECT_EQ(local_minute_of_day((23 * 60 + 59) * 60'000LL + 59'999), 1439);
    EXPECT_EQ(local_minute_of_day(-1), 1439);  // the last millisecond of 1969
    EXPECT_EQ(local_minute_of_day(86'400'000LL + 61'000), 1);
  });
  with_time_zone("JST-9", [] { EXPECT_EQ(local_minute_of_day(0), 9 * 60); });
  with_time_zone("<-0330>3:30", [] { EXPECT_EQ(local_minute_of_day(0), 20 * 60 + 30); });
}

class FakeSender : public NoticeSender {
 public:
  std::string site_base() override { return "http://127.0.0.1:9/"; }
  void push_due_notices(const NoticeTask& task, const NoticeOrigin& origin, bool flag) override {
    ++passes;
    seen_origin = origin;
    seen_flag = flag;
    seen_notices = json_dump(task.notices.get());
  }
  int passes = 0;
  NoticeOrigin seen_origin;
  bool seen_flag = false;
  std::string seen_notices;
};

TEST_F(HostFar, NoticePassCarriesThisComputerAndTheTimeOfDay) {
  {
    auto c = db->lock();
    ASSERT_TRUE(c->exec("CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL)"));
  }
  auto id = device_id_get(*db);
  ASSERT_TRUE(id) << id.error().display();

  NoticeTask task{db, SharedJson(Json::array({Json{{"session", "claude:1"}}})), true};
  FakeSender sender;
  with_time_zone("UTC0", [&] { notice_origin_fill(task, sender, 86'400'000LL * 3 + 90 * 60'000); });
  ASSERT_EQ(sender.passes, 1);
  EXPECT_EQ(sender.seen_origin.computer_id, *id);
  EXPECT_EQ(sender.seen_origin.site_base, "http://127.0.0.1:9/");
  EXPECT_EQ(sender.seen_origin.now_ms, 86'400'000LL * 3 + 90 * 60'000);
  EXPECT_EQ(sender.seen_origin.minute_of_day, 90);
  EXPECT_TRUE(sender.seen_flag);
  EXPECT_EQ(sender.seen_notices, R"([{"session":"claude:1"}])");
}

TEST_F(HostFar, NoticePassGoesOnWithoutAComputerId) {
  // Without a settings table the id cannot be read; the pass still runs, from "".
  {
    auto c = db->lock();
    ASSERT_TRUE(c->exec("DROP TABLE IF EXISTS settings"));
  }
  NoticeTask task{db, SharedJson(), false};
  FakeSender sender;
  notice_origin_fill(task, sender);
  ASSERT_EQ(sender.passes, 1);
  EXPECT_EQ(sender.seen_origin.computer_id, "");
  EXPECT_FALSE(sender.seen_flag);
  EXPECT_GE(sender.seen_origin.minute_of_day, 0);
  EXPECT_LE(sender.seen_origin.minute_of_day, 1439);
}

}  // namespace
}  // namespace tv
