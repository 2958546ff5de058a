#include "engine/hook_program/record.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/hook_program/status_line.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace tv {
namespace {

TEST(HookRecord, MembersInOrderFromTheInput) {
  test::ScopedEnv project("CLAUDE_PROJECT_DIR", "/work/p");
  Json r = record_hook_event(std::string("Stop"),
                             R"({"hook_event_name":"SubagentStop","session_id":"s","transcript_path":"/t.jsonl","cwd":"/c"})");
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "at_ms", "event", "session_id", "transcript_path", "cwd",
                                            "project_dir", "pid", "input"}));
  EXPECT_EQ(r["event"], "SubagentStop");
  EXPECT_EQ(r["session_id"], "s");
  EXPECT_EQ(r["transcript_path"], "/t.jsonl");
  EXPECT_EQ(r["cwd"], "/c");
  EXPECT_EQ(r["project_dir"], "/work/p");
  EXPECT_EQ(r["pid"], ::getpid());
  EXPECT_EQ(r["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(r["id"].get<std::string>()[14], '4');
}

TEST(HookRecord, InputsThatAreNoObject) {
  const std::string here = fs::current_path().string();
  struct Case {
    std::optional<std::string> mode;
    std::string input;
    std::string event;
    bool parsed;
    std::optional<std::string> raw;
  } cases[] = {
      {"Stop", "", "Stop", false, std::nullopt},
      {"Stop", "[1,2]", "Stop", false, "[1,2]"},
      {"Stop", "\xEF\xBB\xBF\n\n  {\"session_id\":\"a\"}\n\n", "Stop", true, std::nullopt},
      {"Stop", "{\"hook_event_name\":\"\",\"x\":\"bad \xff byte\"}", "Stop", true, std::nullopt},
      {std::nullopt, "  ", "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    Json r = record_hook_event(c.mode, c.input);
    EXPECT_EQ(r["event"], c.event) << c.input;
    EXPECT_EQ(r["input"].is_object(), c.parsed) << c.input;
    EXPECT_EQ(r.contains("raw"), c.raw.has_value()) << c.input;
    if (c.raw) {
      EXPECT_EQ(r["raw"], *c.raw);
      EXPECT_EQ(r["raw_bytes"], c.input.size());
    }
    if (!c.parsed) {
      EXPECT_EQ(r["session_id"], "");
      EXPECT_EQ(r["cwd"], here);
    }
  }
  Json bad = record_hook_event(std::string("Stop"), "{\"x\":\"bad \xff byte\"}");
  EXPECT_EQ(bad["input"]["x"], "bad \uFFFD byte");
  EXPECT_EQ(record_hook_event(std::nullopt, R"({"cwd":""})")["cwd"], here);
}

TEST(HookRecord, LongInputIsKeptUnparsed) {
  std::string big = "{\"a\":\"" + std::string(300000, 'x') + "\"}";
  Json r = record_hook_event(std::string("Stop"), big);
  EXPECT_TRUE(r["input"].is_null());
  EXPECT_EQ(r["raw"].get<std::string>(), big.substr(0, 4000));
  EXPECT_EQ(r["raw_bytes"], big.size());
  // Characters, not bytes, are counted.
  std::string wide;
  for (int i = 0; i < 5000; ++i) wide += "\u00e9";
  EXPECT_EQ(record_hook_event(std::nullopt, wide)["raw"].get<std::string>().size(), 8000u);
}

TEST(HookRecord, FilesAreNamedByTimeAndId) {
  test::TempDir dir;
  Json r = {{"id", "abc"}, {"at_ms", 42}, {"event", "Stop"}};
  EXPECT_EQ(hook_event_file_base(r), "000000000000042-abc");
  EXPECT_EQ(hook_event_file_base(Json::object()), "000000000000000-x");
  EXPECT_EQ(hook_event_file_base({{"id", "i"}, {"at_ms", 1.5}}), "000000000000000-i");
  ASSERT_TRUE(write_hook_event(dir.file("data"), r));
  EXPECT_EQ(test::read_file(dir.file("data/hook-events/000000000000042-abc.json")), R"({"id":"abc","at_ms":42,"event":"Stop"})");
  EXPECT_FALSE(fs::exists(dir.file("data/hook-events/000000000000042-abc.tmp")));
  test::write_file(dir.file("file"), "");
  EXPECT_FALSE(write_hook_event(dir.file("file"), r));
}

TEST(HookStatusLine, TextAndWhenToPassOn) {
  struct Case {
    std::string limits;
    std::string text;
  } cases[] = {
      {R"({"five_hour":{"used_percentage":41.5},"seven_day":{"used_percentage":12}})", "5h 42% \u00B7 7d 12%"},
      {R"({"seven_day":{"used_percentage":3.49}})", "7d 3%"},
      {R"({"five_hour":{"used_percentage":2.5}})", "5h 3%"},
      {R"({"five_hour":{"used_percentage":"9"}})", ""},
      {"null", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(status_line_text(Json::parse(c.limits)), c.text) << c.limits;

  const std::string said = R"({"five_hour":{"used_percentage":1}})";
  Json last = {{"said", said}, {"at_ms", 100000}};
  EXPECT_FALSE(status_line_due(last.dump(), said, 130000));
  EXPECT_TRUE(status_line_due(last.dump(), said, 161000));
  EXPECT_TRUE(status_line_due(last.dump(), said + " ", 102000));
  EXPECT_FALSE(status_line_due(last.dump(), said, 50000));  // the clock went back
  EXPECT_TRUE(status_line_due(std::nullopt, said, 0));
  EXPECT_TRUE(status_line_due("not json", said, 0));
  EXPECT_EQ(status_line_reduced(Json::parse(R"({"rate_limits":{"a":1},"model":{"id":"m"},"x":1})")).dump(),
            R"({"rate_limits":{"a":1},"model":"m"})");
  EXPECT_EQ(status_line_reduced(Json::object()).dump(), R"({"rate_limits":null,"model":null})");
}

}  // namespace
}  // namespace tv
