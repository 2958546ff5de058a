#include "engine/store/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <latch>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "engine/base/clock.h"
#include "engine/base/text.h"
#include "engine/store/db.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

// Opens a real database file whose first migration makes the settings table, so these
// tests do not depend on the rest of the schema.
std::shared_ptr<Db> open_settings_db(const std::string& path) {
  auto db = db_open_with(path, 1, [](int) -> std::string_view {
    return "CREATE TABLE IF NOT EXISTS settings(key TEXT PRIMARY KEY, value TEXT NOT NULL);";
  });
  EXPECT_TRUE(db) << db.error().display();
  return db ? *db : nullptr;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = open_settings_db(dir_.file("tollivane.db"));
    ASSERT_TRUE(db_);
  }
  void set(std::string_view key, std::string_view value) { ASSERT_TRUE(settings_set(*db_, key, value)); }
  std::optional<std::string> get(std::string_view key) {
    auto v = settings_get(*db_, key);
    EXPECT_TRUE(v) << v.error().display();
    return v ? *v : std::nullopt;
  }

  test::TempDir dir_;
  std::shared_ptr<Db> db_;
};

using DeviceTest = SettingsTest;
using WaitTest = SettingsTest;

using test::ScopedEnv;

TEST_F(SettingsTest, GetSetAndOverwrite) {
  EXPECT_EQ(get("never.written"), std::nullopt);
  set("area.flag", "");
  EXPECT_EQ(get("area.flag"), "");
  set("area.flag", "1");
  set("area.flag", "{\"a\":2}");
  EXPECT_EQ(get("area.flag"), "{\"a\":2}");
  set("area.quote", "it's \"x\"; DROP TABLE settings;--");
  EXPECT_EQ(get("area.quote"), "it's \"x\"; DROP TABLE settings;--");
}

TEST_F(SettingsTest, DatabaseErrorsReachTheCaller) {
  {
    auto c = db_->lock();
    ASSERT_TRUE(c->exec("DROP TABLE settings"));
  }
  EXPECT_FALSE(settings_get(*db_, "k"));
  EXPECT_FALSE(settings_set(*db_, "k", "v"));
  // The operations that never fail count the error as absent.
  EXPECT_EQ(settings_get_or(*db_, "a", "b"), "");
  EXPECT_EQ(studio_lang(*db_), "en");
  EXPECT_FALSE(device_id_get(*db_));
  EXPECT_FALSE(device_name_get(*db_).empty());
}

TEST_F(SettingsTest, GetOrFallsBackOnlyWhenTheFirstIsBlank) {
  struct Case {
    std::optional<const char*> first, second;
    const char* want;
  } cases[] = {
      {"  ", "word", "word"},
      {"  word  ", "other", "  word  "},
      {std::nullopt, " second ", " second "},
      {"", "  ", "  "},
      {"\t\n", std::nullopt, ""},
      {std::nullopt, std::nullopt, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string a = "first." + std::to_string(n), b = "second." + std::to_string(n++);
    if (c.first) set(a, *c.first);
    if (c.second) set(b, *c.second);
    EXPECT_EQ(settings_get_or(*db_, a, b), c.want) << n;
  }
}

TEST_F(SettingsTest, StudioLanguage) {
  struct Case {
    std::optional<const char*> lang, studio;
    const char* want;
  } cases[] = {
      {"fa", "ja", "en"},  // the first key is not blank, so the second is not read
      {" ja ", std::nullopt, "ja"},
      {"  ", "ja", "ja"},
      {std::nullopt, "ja\n", "ja"},
      {"JA", std::nullopt, "en"},
      {"ja-JP", std::nullopt, "en"},
      {std::nullopt, std::nullopt, "en"},
  };
  for (const auto& c : cases) {
    {
      auto conn = db_->lock();
      ASSERT_TRUE(conn->exec("DELETE FROM settings"));
    }
    if (c.lang) set("lang", *c.lang);
    if (c.studio) set("studio.lang", *c.studio);
    EXPECT_EQ(studio_lang(*db_), c.want) << c.lang.value_or("(none)") << " / " << c.studio.value_or("(none)");
  }
}

TEST_F(DeviceTest, IdIsMadeOnceAndSharedByTheDataFolder) {
  auto id = device_id_get(*db_);
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{16}"))) << *id;
  EXPECT_EQ(get("device.id"), *id);
  EXPECT_EQ(device_id_get(*db_).value_or(""), *id);

  // Another handle on the same file, as another process would have.
  auto other = open_settings_db(dir_.file("tollivane.db"));
  ASSERT_TRUE(other);
  EXPECT_EQ(device_id_get(*other).value_or(""), *id);
}

TEST_F(DeviceTest, StoredIdIsReturnedAsItIs) {
  for (const char* stored : {"abc", ""}) {
    set("device.id", stored);
    EXPECT_EQ(device_id_get(*db_).value_or("failed"), stored);
    EXPECT_EQ(get("device.id"), stored);
  }
}

TEST_F(DeviceTest, TwoConnectionsMakingTheIdAtOnceAgree) {
  auto second = open_settings_db(dir_.file("tollivane.db"));
  ASSERT_TRUE(second);
  for (int round = 0; round < 40; ++round) {
    {
      auto c = db_->lock();
      ASSERT_TRUE(c->exec("DELETE FROM settings WHERE key='device.id'"));
    }
    std::latch start(2);
    Result<std::string> a, b;
    std::thread ta([&] {
      start.arrive_and_wait();
      a = device_id_get(*db_);
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      b = device_id_get(*second);
    });
    ta.join();
    tb.join();
    ASSERT_TRUE(a && b) << round;
    ASSERT_EQ(*a, *b) << "round " << round;
    EXPECT_EQ(get("device.id"), *a);
  }
}

TEST_F(DeviceTest, NameIsTrimmedOrTheSystemName) {
  set("device.name", "  Studio Box \t");
  EXPECT_EQ(device_name_get(*db_), "Studio Box");
  set("device.name", "   ");
  EXPECT_EQ(device_name_get(*db_), computer_name_from_env());
  EXPECT_FALSE(device_name_get(*db_).empty());
}

TEST(Device, ComputerNameFromEnvironment) {
  {
    ScopedEnv a("COMPUTERNAME", "  pc-one "), b("HOSTNAME", "ignored");
    EXPECT_EQ(computer_name_from_env(), "pc-one");
  }
  {
    ScopedEnv a("COMPUTERNAME", "   "), b("HOSTNAME", "pc-two");
    EXPECT_EQ(computer_name_from_env(), "pc-two");
  }
  {
    ScopedEnv a("COMPUTERNAME", "   "), b("HOSTNAME", nullptr);
    char buf[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
    std::string kernel(text_trim(buf));
    EXPECT_EQ(computer_name_from_env(), kernel.empty() ? "computer" : kernel);
  }
}

Wait sample_wait(std::string label, int64_t at_ms, std::optional<Choice> choice) {
  return Wait{"no_agent", "No agent program is signed in.", std::move(choice), std::move(label), at_ms};
}

TEST(Wait, JsonTextIsCompactAndOrdered) {
  EXPECT_EQ(wait_to_json(sample_wait("Explain", 1700000000000, std::nullopt)),
            R"({"code":"no_agent","reason":"No agent program is signed in.","choice":null,"label":"Explain","at_ms":1700000000000})");
  EXPECT_EQ(wait_to_json(sample_wait("", 5, Choice{"codex", 3})),
            R"({"code":"no_agent","reason":"No agent program is signed in.","choice":{"kind":"codex","account":3},"label":"","at_ms":5})");
}

TEST(Wait, ProblemNewStampsTheCurrentTime) {
  int64_t before = now_ms();
  Wait w = problem_new("failed", "The agent stopped.", Choice{"claude", 2}, "Reply");
  int64_t after = now_ms();
  EXPECT_EQ(w.code, "failed");
  EXPECT_EQ(w.reason, "The agent stopped.");
  ASSERT_TRUE(w.choice);
  EXPECT_EQ(*w.choice, (Choice{"claude", 2}));
  EXPECT_EQ(w.label, "Reply");
  EXPECT_GE(w.at_ms, before);
  EXPECT_LE(w.at_ms, after);
}

TEST_F(WaitTest, WriteTellsWhetherTheReasonIsNew) {
  EXPECT_FALSE(wait_read(*db_, "explain", "", 7));
  EXPECT_TRUE(wait_write(*db_, "explain", "", 7, sample_wait("first", 1, Choice{"claude", 1})));
  // Same code, reason and choice: not new, but the label and time follow the latest call.
  EXPECT_FALSE(wait_write(*db_, "explain", "", 7, sample_wait("second", 2, Choice{"claude", 1})));
  auto stored = wait_read(*db_, "explain", "", 7);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->label, "second");
  EXPECT_EQ(stored->at_ms, 2);
  EXPECT_EQ(get("mail.reader.wait:explain::7"), wait_to_json(*stored));

  EXPECT_TRUE(wait_write(*db_, "explain", "", 7, sample_wait("x", 3, Choice{"claude", 2})));
  EXPECT_TRUE(wait_write(*db_, "explain", "", 7, sample_wait("x", 3, std::nullopt)));
  EXPECT_FALSE(wait_write(*db_, "explain", "", 7, sample_wait("y", 4, std::nullopt)));
  Wait other_reason = sample_wait("y", 4, std::nullopt);
  other_reason.reason = "Another reason.";
  EXPECT_TRUE(wait_write(*db_, "explain", "", 7, other_reason));

  // Task, computer and project each name their own record.
  EXPECT_FALSE(wait_read(*db_, "explain", "pc2", 7));
  EXPECT_FALSE(wait_read(*db_, "explain", "", 8));
  EXPECT_FALSE(wait_read(*db_, "draft", "", 7));
  EXPECT_TRUE(wait_write(*db_, "explain", "pc2", 7, sample_wait("z", 5, std::nullopt)));
  EXPECT_TRUE(get("mail.reader.wait:explain:pc2:7"));
}

TEST_F(WaitTest, ClearEmptiesTheRecordOnce) {
  EXPECT_FALSE(wait_clear(*db_, "explain", "", 7));
  EXPECT_EQ(get("mail.reader.wait:explain::7"), std::nullopt);  // nothing was written
  ASSERT_TRUE(wait_write(*db_, "explain", "", 7, sample_wait("l", 1, std::nullopt)));
  EXPECT_TRUE(wait_clear(*db_, "explain", "", 7));
  EXPECT_FALSE(wait_read(*db_, "explain", "", 7));
  EXPECT_EQ(get("mail.reader.wait:explain::7"), "");
  EXPECT_FALSE(wait_clear(*db_, "explain", "", 7));
  // After a clear the next record is new again.
  EXPECT_TRUE(wait_write(*db_, "explain", "", 7, sample_wait("l", 1, std::nullopt)));
}

TEST_F(WaitTest, StoredTextThatIsNoCompleteRecordReadsAsAbsent) {
  const char* bad[] = {
      "not json at all",
      "[]",
      R"({"code":"c","reason":"r","choice":null,"label":"l"})",
      R"({"code":"c","reason":"r","choice":null,"label":"l","at_ms":"5"})",
      R"({"code":"c","reason":"r","choice":{"kind":"other","account":1},"label":"l","at_ms":5})",
      R"({"code":"c","reason":"r","choice":{"kind":"grok"},"label":"l","at_ms":5})",
      R"({"code":1,"reason":"r","choice":null,"label":"l","at_ms":5})",
  };
  for (const char* text : bad) {
    set("mail.reader.wait:explain::1", text);
    EXPECT_FALSE(wait_read(*db_, "explain", "", 1)) << text;
    EXPECT_FALSE(wait_clear(*db_, "explain", "", 1)) << text;
    // A write over an unreadable record counts as new.
    EXPECT_TRUE(wait_write(*db_, "explain", "", 1, sample_wait("l", 1, std::nullopt))) << text;
  }
  set("mail.reader.wait:explain::1",
      R"({"code":"c","reason":"r","choice":{"kind":"grok","account":4},"label":"l","at_ms":5})");
  auto w = wait_read(*db_, "explain", "", 1);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->choice, (Choice{"grok", 4}));
}

}  // namespace
}  // namespace tv
