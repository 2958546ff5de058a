#include "engine/agents/settings_files.h"

#include <gtest/gtest.h>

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

TEST(RulesFileAgentSettings, MissingFileReadsAsEmptyObject) {
  test::TempDir dir;
  Json j = Json::array();
  auto seen = agent_settings_read(dir.file("none.json"), j);
  ASSERT_TRUE(seen);
  EXPECT_FALSE(seen->text);
  EXPECT_EQ(j, Json::object());
}

TEST(RulesFileAgentSettings, ByteOrderMarkIsSkipped) {
  test::TempDir dir;
  test::write_file(dir.file("s.json"), "\xEF\xBB\xBF{\"a\": 1}");
  Json j;
  auto seen = agent_settings_read(dir.file("s.json"), j);
  ASSERT_TRUE(seen) << seen.error().display();
  EXPECT_EQ(j["a"], 1);
}

TEST(RulesFileAgentSettings, TextFollowsTheFileAsRead) {
  Json j = Json::parse(R"({"a":[1]})");
  struct Case {
    std::optional<std::string> as_read;
    std::string expected;
  } cases[] = {
      {std::nullopt, "{\n  \"a\": [\n    1\n  ]\n}\n"},
      {"{\"a\": [1]}", "{\n  \"a\": [\n    1\n  ]\n}"},
      {"{\n   \"a\": 1\n}\n", "{\n   \"a\": [\n      1\n   ]\n}\n"},
      {"{\r\n\t\"a\": 1\r\n}\r\n", "{\r\n\t\"a\": [\r\n\t\t1\r\n\t]\r\n}\r\n"},
      {"{\n \t\"a\": 1\n}", "{\n  \"a\": [\n    1\n  ]\n}"},
      {"{\n    \n  \"a\": 1\n}\n", "{\n  \"a\": [\n    1\n  ]\n}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_settings_text(j, c.as_read), c.expected) << c.as_read.value_or("<none>");
  }
}

TEST(RulesFileAgentSettings, WriteKeepsACopyAndReplacesTheFile) {
  test::TempDir dir;
  const std::string path = dir.file("project/.claude/settings.json");
  Json j;
  auto first = agent_settings_read(path, j);
  ASSERT_TRUE(first);
  ASSERT_TRUE(agent_settings_write(path, *first, "{\"v\": 1}\n"));
  EXPECT_EQ(names_in(dir.file("project/.claude")), std::vector<std::string>{"settings.json"});

  auto second = agent_settings_read(path, j);
  ASSERT_TRUE(second);
  ASSERT_TRUE(agent_settings_write(path, *second, "{\"v\": 2}\n"));
  EXPECT_EQ(test::read_file(path), "{\"v\": 2}\n");
  auto names = names_in(dir.file("project/.claude"));
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::regex_match(names[1], std::regex(R"(settings\.json\.\d{8}-\d{6}\.bak)"))) << names[1];
  EXPECT_EQ(test::read_file(dir.file("project/.claude/" + names[1])), "{\"v\": 1}\n");
}

TEST(RulesFileAgentSettings, ChangeMadeMeanwhileIsNotOverwritten) {
  test::TempDir dir;
  const std::string path = dir.file("s.json");
  test::write_file(path, "{}");
  Json j;
  auto seen = agent_settings_read(path, j);
  ASSERT_TRUE(seen);
  test::write_file(path, "{\"theirs\": true}");
  auto w = agent_settings_write(path, *seen, "{\"mine\": true}");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, "changed_meanwhile");
  EXPECT_EQ(test::read_file(path), "{\"theirs\": true}");

  // A file made after a read that found none is a change too.
  auto none = agent_settings_read(dir.file("n.json"), j);
  ASSERT_TRUE(none);
  test::write_file(dir.file("n.json"), "{}");
  EXPECT_EQ(agent_settings_write(dir.file("n.json"), *none, "{\"x\":1}").error().code, "changed_meanwhile");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"n.json", "s.json"}));
}

TEST(RulesFileAgentSettings, UnreadableFilesNameTheProblem) {
  test::TempDir dir;
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"{\n  \"a\": tru\n}", " at line 2 column "},
      {"[]", "it does not hold an object"},
      {"{\"hooks\": {\"PreToolUse\": {}}}", "its hooks are not in the shape the CLI documents"},
      {"{\"a\": \"\xc3\x28\"}", "it is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    test::write_file(dir.file("s.json"), c.text);
    Json j;
    auto r = agent_settings_read(dir.file("s.json"), j);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code, "unreadable");
    EXPECT_EQ(r.error().file, dir.file("s.json"));
    EXPECT_NE(r.error().reason.find(c.reason), std::string::npos) << r.error().reason;
  }
  fs::create_directories(dir.file("folder.json"));
  Json j;
  auto r = agent_settings_read(dir.file("folder.json"), j);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "unreadable");
}

}  // namespace
}  // namespace tv
