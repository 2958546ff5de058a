#include "engine/agents/claude/prompt_check.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/run/live.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kWrittenMs = 1'800'000'000'000;  // 2027-01-15T08:00:00.000Z

std::string enqueue(const char* stamp) {
  return std::string(R"({"type":"queue-operation","operation":"enqueue","timestamp":")") + stamp +
         R"(","content":"x"})" + "\n";
}

struct Files {
  test::TempDir dir;
  std::string config = dir.file("config");
  std::string session_file;
  Files() {
    fs::create_directories(config + "/projects/-home-p");
    fs::create_directories(config + "/projects/-home-q/s1.jsonl");  // a folder, not a session file
    session_file = config + "/projects/-home-p/s1.jsonl";
    test::write_file(session_file, R"({"type":"user","uuid":"other"})" "\n");
  }
  void append(const std::string& text) { test::write_file(session_file, test::read_file(session_file) + text); }
};

TEST(PromptCheck, SessionFilesAreTheFilesOfTheSession) {
  Files f;
  EXPECT_EQ(claude_session_files(f.config, "s1"), std::vector<std::string>{f.session_file});
  EXPECT_TRUE(claude_session_files(f.config, "s2").empty());
  EXPECT_TRUE(claude_session_files(f.config, " ").empty());
  auto lengths = claude_session_file_lengths(f.config, "s1");
  ASSERT_EQ(lengths.size(), 1u);
  EXPECT_EQ(lengths[f.session_file], static_cast<int64_t>(fs::file_size(f.session_file)));
}

TEST(PromptCheck, FoundAndCounted) {
  struct Case {
    const char* what;
    std::string appended;
    bool known_length;  // the file's length was taken when the prompt was written
    std::string written_session;
    bool found;
    int64_t count;
  };
  const Case cases[] = {
      {"the prompt's id in the file", R"({"type":"user","uuid":"p-7"})" "\n", true, "s1", true, 0},
      {"queue records after the known length all count",
       enqueue("2020-01-01T00:00:00Z") + enqueue("2027-01-15T08:00:01Z"), true, "s1", false, 2},
      {"without a known length only records since the prompt was written count",
       enqueue("2027-01-15T07:59:59.990Z") + enqueue("2027-01-15T07:59:59.900Z") + enqueue("not a time"), false,
       "s1", false, 1},
      {"records of a session the prompt was not written to do not count",
       enqueue("2027-01-15T08:00:01Z"), true, "s0", false, 0},
      {"the prompt written before the session was known", enqueue("2027-01-15T08:00:01Z"), true, "", false, 1},
      {"a longer id that begins with the prompt's id is another prompt",
       R"({"type":"user","uuid":"p-70"})" "\n", true, "s1", false, 0},
      {"the id inside another text is not the prompt", R"({"type":"user","text":"see xp-7x"})" "\n", true, "s1",
       false, 0},
      {"a line that only mentions the words is no record",
       R"({"type":"user","text":"\"queue-operation\" \"enqueue\""})" "\n", true, "s1", false, 0},
  };
  for (const Case& c : cases) {
    Files f;
    SentPrompt p;
    p.id = "p-7";
    p.session_id = c.written_session;
    p.written_ms = kWrittenMs;
    if (c.known_length) p.file_lengths = claude_session_file_lengths(f.config, "s1");
    f.append(c.appended);
    const PromptLook look = claude_prompt_look(f.config, "s1", p);
    EXPECT_EQ(look.found, c.found) << c.what;
    EXPECT_EQ(look.count, c.count) << c.what;
  }
}

TEST(PromptCheck, AFileThatShrankCountsNothing) {
  Files f;
  f.append(enqueue("2027-01-15T08:00:01Z"));
  SentPrompt p;
  p.id = "p-7";
  p.session_id = "s1";
  p.written_ms = kWrittenMs;
  p.file_lengths = claude_session_file_lengths(f.config, "s1");
  test::write_file(f.session_file, enqueue("2027-01-15T08:00:02Z"));
  EXPECT_EQ(claude_prompt_look(f.config, "s1", p).count, 0);
  // Without a configuration folder nothing is found.
  EXPECT_FALSE(claude_prompt_look(std::nullopt, "s1", p).found);
}

}  // namespace
}  // namespace tv
