#include "engine/sessions/grok_files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace tv {
namespace {

TEST(GrokSessionFiles, WorkingFolderFromTheProjectFolder) {
  test::TempDir dir;
  const std::string encoded = dir.file("sessions/%2Fwork%2Fapp/s1/updates.jsonl");
  std::filesystem::create_directories(dir.file("sessions/%2Fwork%2Fapp/s1"));
  EXPECT_EQ(grok_session_cwd(encoded), "/work/app");
  // Only "%" and two hexadecimal digits decode: a "%" near the end, a sign or a blank stay.
  const struct {
    const char* folder;
    const char* cwd;
  } names[] = {
      {"odd%4", "odd%4"},
      {"a%+Ab", "a%+Ab"},
      {"a%2+b", "a%2+b"},
      {"a% 9b", "a% 9b"},
      {"C%3A%5Cwork%5Capp", "C:\\work\\app"},
  };
  for (const auto& n : names) {
    std::filesystem::create_directories(dir.file(std::string("sessions/") + n.folder + "/s2"));
    EXPECT_EQ(grok_session_cwd(dir.file(std::string("sessions/") + n.folder + "/s2/updates.jsonl")), n.cwd) << n.folder;
  }
  std::ofstream(dir.file("sessions/%2Fwork%2Fapp/.cwd")) << "  /real/place \n";
  EXPECT_EQ(grok_session_cwd(encoded), "/real/place");
}

TEST(GrokSessionFiles, StepsOfTools) {
  auto edit = grok_tool_steps("search_replace", Json::parse(R"({"file_path":"f","old_string":"a\nb\nc","new_string":"a\nx\nc\nc"})"));
  ASSERT_EQ(edit.size(), 1u);
  EXPECT_EQ(edit[0].added, 2);
  EXPECT_EQ(edit[0].removed, 1);
  EXPECT_TRUE(grok_tool_steps("todo_write", Json::object()).empty());
  EXPECT_EQ(grok_tool_steps("use_tool", Json::parse(R"({"tool_name":"mcp__db__query"})"))[0].detail, "db: query");
}

TEST(GrokSessionFiles, SummaryQuestionsAndTimes) {
  test::TempDir dir;
  const std::string folder = dir.file("sessions/p/s9");
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/summary.json")
      << R"({"title":" ","generated_title":"Fix the build","session_kind":"headless","info":{"cwd":"/w"}})";
  std::ofstream(folder + "/updates.jsonl")
      << R"({"timestamp":60,"params":{"update":{"sessionUpdate":"tool_call","toolCallId":"q1","title":"ask_user_question","rawInput":{"q":"?"}}}})"
      << "\n"
      << R"({"params":{"update":{"sessionUpdate":"tool_call_update","toolCallId":"q1","status":"in_progress"}}})"
      << "\n  \r\n"
      << R"({"timestamp":1.5,"params":{"update":{"sessionUpdate":"user_message_chunk","content":{"text":"go on"}}}})"
      << "\n";
  auto log = grok_session_log_read(folder + "/updates.jsonl", 0, {});
  ASSERT_TRUE(log);
  EXPECT_EQ(log->native_id, "s9");
  EXPECT_EQ(log->title, "Fix the build");
  EXPECT_EQ(log->entrypoint, "grok_exec");
  EXPECT_EQ(log->cwd, "/w");
  EXPECT_EQ(log->started_at, "1970-01-01T00:01:00.000Z");
  EXPECT_EQ(log->last_activity, "1970-01-01T00:01:00.000Z");
  EXPECT_TRUE(log->open_tools.empty());  // the prompt answered the question
  EXPECT_EQ(log->bad_lines, 0u);
  EXPECT_EQ(log->tail, TailKind::user_prompt);
}

}  // namespace
}  // namespace tv
