#include "engine/agent_settings/write.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace tv {
namespace {

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void lock_age_set(const std::string& lock, int seconds) {
  test::write_file(lock, "");
  struct utimbuf t {};
  t.actime = t.modtime = std::time(nullptr) - seconds;
  ::utime(lock.c_str(), &t);
}

TEST(SettingsRender, FollowsTheOldLayout) {
  Json j = Json::parse(R"({"a":[1,{}],"s":"x/\u00e9\"\n","e":[]})");
  struct Case {
    std::optional<std::string> old;
    std::string expected;
  } cases[] = {
      {std::nullopt, "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"s\": \"x/\u00e9\\\"\\n\",\n  \"e\": []\n}\n"},
      {"{\"a\": [1]}", "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"s\": \"x/\u00e9\\\"\\n\",\n  \"e\": []\n}"},
      {"{\r\n\t\"a\": 1\r\n}\r\n",
       "{\r\n\t\"a\": [\r\n\t\t1,\r\n\t\t{}\r\n\t],\r\n\t\"s\": \"x/\u00e9\\\"\\n\",\r\n\t\"e\": []\r\n}\r\n"},
      {"{\n \t\"a\": 1\n}",
       "{\n \t\"a\": [\n \t \t1,\n \t \t{}\n \t],\n \t\"s\": \"x/\u00e9\\\"\\n\",\n \t\"e\": []\n}"},
      {"{\n    \n   \"a\": 1\n}\n",
       "{\n   \"a\": [\n      1,\n      {}\n   ],\n   \"s\": \"x/\u00e9\\\"\\n\",\n   \"e\": []\n}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings_text_render(c.old, j), c.expected) << c.old.value_or("<none>");
  }
}

TEST(SettingsWrite, NewFileGetsItsFolderAndNoCopy) {
  test::TempDir dir;
  const std::string path = dir.file("a/b/settings.json");
  auto w = agent_settings_write(path, std::nullopt, "{}\n");
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(*w, std::nullopt);
  EXPECT_EQ(test::read_file(path), "{}\n");
  EXPECT_EQ(names_in(dir.file("a/b")), std::vector<std::string>{"settings.json"});
}

TEST(SettingsWrite, ChangesMadeMeanwhileAreNeverOverwritten) {
  test::TempDir dir;
  const std::string path = dir.file("s.json");
  struct Case {
    std::optional<std::string> on_disk;
    std::optional<std::string> before;
  } cases[] = {
      {"{\"theirs\":1}", "{}"},
      {"{}", std::nullopt},           // appeared since the read
      {std::nullopt, "{}"},           // vanished since the read
      {"{\r\n}\r\n", "{\n}\n"},       // only the line ends differ
  };
  for (const auto& c : cases) {
    fs::remove(path);
    if (c.on_disk) test::write_file(path, *c.on_disk);
    auto w = agent_settings_write(path, c.before, "{\"mine\":1}");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code, "changed_meanwhile");
    EXPECT_EQ(w.error().message(), path + " was changed by someone else, nothing was written");
    EXPECT_EQ(fs::exists(path), c.on_disk.has_value());
    if (c.on_disk) {
      EXPECT_EQ(test::read_file(path), *c.on_disk);
    }
    EXPECT_FALSE(fs::exists(path + ".tollivane.lock"));
  }
  EXPECT_EQ(names_in(dir.path()).size(), 1u);  // no copy, no temporary file
}

TEST(SettingsWrite, ALiveLockIsBusyAndAStaleOneIsTakenOver) {
  test::TempDir dir;
  const std::string path = dir.file("s.json");
  test::write_file(path, "{}");
  lock_age_set(path + ".tollivane.lock", 30);
  auto busy = agent_settings_write(path, "{}", "{\"a\":1}");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, "busy");
  EXPECT_TRUE(fs::exists(path + ".tollivane.lock"));  // the other writer's
  EXPECT_EQ(test::read_file(path), "{}");

  lock_age_set(path + ".tollivane.lock", 61);
  auto w = agent_settings_write(path, "{}", "{\"a\":1}");
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_FALSE(fs::exists(path + ".tollivane.lock"));
  EXPECT_EQ(test::read_file(path), "{\"a\":1}");
}

TEST(SettingsWrite, SixWritesLeaveFiveDatedCopiesAndASecondWriteInOneSecondKeepsTheOriginal) {
  test::TempDir dir;
  const std::string path = dir.file("settings.json");
  test::write_file(path, "original");
  const std::time_t day = 1797500000;
  std::string before = "original";
  for (int i = 0; i < 6; ++i) {
    const std::string after = "text " + std::to_string(i);
    auto w = agent_settings_write(path, before, after, day + i);
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_TRUE(*w);
    EXPECT_TRUE(std::regex_match(fs::path(**w).filename().string(),
                                 std::regex(R"(settings\.json\.tollivane-\d{8}-\d{6}\.bak)")));
    before = after;
  }
  auto copies = settings_copies_list(path);
  ASSERT_EQ(copies.size(), 5u);
  EXPECT_EQ(test::read_file(copies.front()), "text 0");  // the original's copy was the oldest
  EXPECT_EQ(test::read_file(copies.back()), "text 4");

  // Two writes within one second: the first copy of that second stays.
  auto first = agent_settings_write(path, before, "again 1", day + 100);
  auto second = agent_settings_write(path, "again 1", "again 2", day + 100);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(test::read_file(**second), "text 5");
  EXPECT_EQ(test::read_file(path), "again 2");
}

}  // namespace
}  // namespace tv
