#include "engine/usage/parse.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace tv {
namespace {

// An assistant line with the given usage; members of `extra` replace or add top-level ones.
std::string assistant(const Json& usage, const Json& extra = Json::object(), const Json& message_extra = Json::object()) {
  Json msg = {{"id", "msg_1"}, {"model", "claude-opus-4-6"}, {"usage", usage}};
  for (auto& [k, v] : message_extra.items()) msg[k] = v;
  Json line = {{"type", "assistant"},
               {"uuid", "u-1"},
               {"timestamp", "2025-01-02T03:04:05.678Z"},
               {"requestId", "req_1"},
               {"message", msg}};
  for (auto& [k, v] : extra.items()) line[k] = v;
  return line.dump();
}

class ClaudeUsage : public ::testing::Test {
 protected:
  UsageFileRead read(const std::string& content, int64_t offset = 0) {
    test::write_file(dir_.file("s1.jsonl"), content);
    UsageFileJob job;
    job.file.path = dir_.file("s1.jsonl");
    job.file.session_id = "s1";
    job.file.provider = Provider::claude;
    job.offset = offset;
    auto r = usage_file_parse(job);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : UsageFileRead{};
  }
  test::TempDir dir_;
};

TEST_F(ClaudeUsage, ReadsTheCountsKeyAndTimeOfAnAssistantLine) {
  Json usage = {{"input_tokens", 10},
                {"cache_read_input_tokens", 20},
                {"cache_creation_input_tokens", 30},
                {"cache_creation", {{"ephemeral_5m_input_tokens", 5}, {"ephemeral_1h_input_tokens", 25}}},
                {"output_tokens", 40},
                {"output_tokens_details", {{"thinking_tokens", 7}}},
                {"service_tier", "standard"},
                {"speed", "fast"}};
  auto r = read(assistant(usage, {{"entrypoint", "cli"}, {"agentId", "a9"}}) + "\n");
  ASSERT_EQ(r.readings.size(), 1u);
  const auto& x = r.readings[0];
  EXPECT_EQ(x.key, "claude:req_1");
  EXPECT_EQ(x.at_ms, 1735787045678);
  EXPECT_EQ(x.input_uncached, 10);
  EXPECT_EQ(x.cache_read, 20);
  EXPECT_EQ(x.cache_write_5m, 5);
  EXPECT_EQ(x.cache_write_1h, 25);
  EXPECT_EQ(x.output, 40);
  EXPECT_EQ(x.reasoning, 7);
  EXPECT_EQ(x.tier, "");
  EXPECT_EQ(x.speed, "fast");
  EXPECT_EQ(x.entrypoint, "cli");
  EXPECT_EQ(x.agent_id, "a9");
  EXPECT_EQ(x.model, "claude-opus-4-6");
}

TEST_F(ClaudeUsage, KeysFallBackToTheMessageIdThenTheUuid) {
  Json usage = {{"input_tokens", 10},
                {"cache_read_input_tokens", 20},
                {"cache_creation_input_tokens", 30},
                {"cache_creation", {{"ephemeral_5m_input_tokens", 5}, {"ephemeral_1h_input_tokens", 25}}},
                {"output_tokens", 40}};
  auto r = read(assistant(usage, {{"requestId", nullptr}, {"timestamp", "2023-11-14T22:13:20.123Z"}}) + "\n" +
                assistant(usage, {{"requestId", ""}}, {{"id", ""}}) + "\n" +
                assistant(usage, {{"requestId", ""}, {"uuid", ""}}, {{"id", nullptr}}) + "\n");
  ASSERT_EQ(r.readings.size(), 2u);
  EXPECT_EQ(r.readings[0].key, "claude:m:msg_1:s1:1700000000123:10-20-30-40");
  EXPECT_EQ(r.readings[1].key, "claude:u:u-1");
  ASSERT_EQ(r.bad_lines.size(), 1u);
  EXPECT_EQ(r.bad_lines[0].second, "usage with nothing to know the call by");
}

TEST_F(ClaudeUsage, CacheCreationSplits) {
  struct Case {
    Json usage;
    int64_t five, hour;
  } cases[] = {
      {{{"cache_creation_input_tokens", 100}}, 100, 0},
      {{{"cache_creation_input_tokens", 100},
        {"cache_creation", {{"ephemeral_5m_input_tokens", 30}, {"ephemeral_1h_input_tokens", 50}}}},
       50,
       50},
      {{{"cache_creation_input_tokens", 10},
        {"cache_creation", {{"ephemeral_5m_input_tokens", 30}, {"ephemeral_1h_input_tokens", 50}}}},
       30,
       50},
  };
  for (const auto& c : cases) {
    auto u = anthropic_usage_read(c.usage);
    ASSERT_TRUE(u) << c.usage.dump();
    EXPECT_EQ(u->cache_write_5m, c.five) << c.usage.dump();
    EXPECT_EQ(u->cache_write_1h, c.hour) << c.usage.dump();
  }
}

TEST_F(ClaudeUsage, BadLinesAreSetAsideWithTheirReasons) {
  struct Case {
    std::string line;
    const char* why;  // null: skipped without trace
  } cases[] = {
      {assistant({{"input_tokens", -1}}), "a count of tokens is not a number"},
      {assistant({{"input_tokens", 1.5}}), "a count of tokens is not a number"},
      {assistant({{"input_tokens", "12"}}), "a count of tokens is not a number"},
      {assistant({{"input_tokens", 1}}, {{"timestamp", "2025-01-02T03:04:05"}}), "usage with no time"},
      {assistant({{"input_tokens", 1}}, {}, {{"model", 5}}), "the line is not what a line of usage looks like"},
      {R"({"type":"assistant","message":{"usage":{"input_tokens":1)", "the line is not what a line of usage looks like"},
      {R"({"type":"user","usage": broken)", nullptr},
      {assistant({{"input_tokens", 1}}, {{"type", "user"}}), nullptr},
      {assistant({{"input_tokens", 1}}, {}, {{"model", "<synthetic>"}}), nullptr},
      {assistant({{"input_tokens", 1}}, {}, {{"usage", "none"}}), nullptr},
  };
  for (const auto& c : cases) {
    auto r = read(c.line + "\n");
    EXPECT_TRUE(r.readings.empty()) << c.line;
    if (!c.why) {
      EXPECT_TRUE(r.bad_lines.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(r.bad_lines.size(), 1u) << c.line;
    EXPECT_EQ(r.bad_lines[0].second, c.why) << c.line;
    EXPECT_EQ(r.bad_lines[0].first, c.line);
  }
  // A thinking count that is not a count reads as 0 and keeps the line.
  auto r = read(assistant({{"input_tokens", 1}, {"output_tokens_details", {{"thinking_tokens", -1}}}}) + "\n");
  ASSERT_EQ(r.readings.size(), 1u);
  EXPECT_EQ(r.readings[0].reasoning, 0);
  // A null model reads as an empty one.
  r = read(assistant({{"input_tokens", 1}}, {}, {{"model", nullptr}}) + "\n");
  ASSERT_EQ(r.readings.size(), 1u);
  EXPECT_EQ(r.readings[0].model, "");
}

TEST_F(ClaudeUsage, CallsInsideOneRequest) {
  Json two = {{"input_tokens", 100},
              {"output_tokens", 10},
              {"output_tokens_details", {{"thinking_tokens", 3}}},
              {"iterations",
               Json::array({{{"type", "message"}, {"input_tokens", 60}, {"output_tokens", 4}},
                            {{"type", "advisor"}, {"model", "claude-haiku-4-5"}, {"input_tokens", 40}, {"output_tokens", 6}}})}};
  auto r = read(assistant(two) + "\n");
  ASSERT_EQ(r.readings.size(), 2u);
  EXPECT_EQ(r.readings[0].key, "claude:req_1");
  EXPECT_EQ(r.readings[0].input_uncached, 60);
  EXPECT_EQ(r.readings[0].reasoning, 3);
  EXPECT_EQ(r.readings[1].key, "claude:req_1#1");
  EXPECT_EQ(r.readings[1].iteration, "advisor");
  EXPECT_EQ(r.readings[1].model, "claude-haiku-4-5");
  EXPECT_EQ(r.readings[1].input_uncached, 40);
  EXPECT_EQ(r.readings[1].reasoning, 0);

  Json one_message = {{"input_tokens", 100}, {"iterations", Json::array({{{"type", "message"}, {"input_tokens", 1}}})}};
  r = read(assistant(one_message) + "\n");
  ASSERT_EQ(r.readings.size(), 1u);
  EXPECT_EQ(r.readings[0].input_uncached, 100);

  Json one_other = {{"input_tokens", 100}, {"iterations", Json::array({{{"type", "compact"}, {"input_tokens", 9}}})}};
  r = read(assistant(one_other) + "\n");
  ASSERT_EQ(r.readings.size(), 1u);
  EXPECT_EQ(r.readings[0].input_uncached, 9);
  EXPECT_EQ(r.readings[0].iteration, "compact");

  Json bad_second = {{"input_tokens", 100},
                     {"iterations", Json::array({{{"input_tokens", 1}}, {{"input_tokens", -2}}, {{"input_tokens", 3}}})}};
  r = read(assistant(bad_second) + "\n");
  EXPECT_TRUE(r.readings.empty());
  ASSERT_EQ(r.bad_lines.size(), 1u);
  EXPECT_EQ(r.bad_lines[0].second, "a count of tokens in a call inside the request is not a number");
}

TEST_F(ClaudeUsage, CompleteLinesOnlyFromTheOffset) {
  const std::string a = assistant({{"input_tokens", 1}});
  const std::string b = assistant({{"input_tokens", 2}}, {{"requestId", "req_2"}});
  // A byte-order mark, CRLF, blank lines, and a last line still being written.
  const std::string content = "\xEF\xBB\xBF" + a + "\r\n\n   \n\xEF\xBB\xBF" + b + "\n" + a.substr(0, 20);
  auto r = read(content);
  ASSERT_EQ(r.readings.size(), 2u);
  EXPECT_EQ(r.readings[1].input_uncached, 2);
  EXPECT_EQ(r.offset, static_cast<int64_t>(content.size() - 20));

  auto again = read(content, r.offset);
  EXPECT_TRUE(again.readings.empty());
  EXPECT_EQ(again.offset, r.offset);

  auto past = read(content, 1 << 30);  // beyond the end: from the start
  EXPECT_EQ(past.readings.size(), 2u);

  auto bad_utf8 = read(std::string(R"({"type":"assistant","timestamp":"x)") + "\xff" +
                       R"(","message":{"usage":{"input_tokens":1}}})" + "\n");
  ASSERT_EQ(bad_utf8.bad_lines.size(), 1u);
  EXPECT_NE(bad_utf8.bad_lines[0].first.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST_F(ClaudeUsage, AFileThatCannotBeOpenedFailsTheRead) {
  UsageFileJob job;
  job.file.path = dir_.file("missing.jsonl");
  job.file.provider = Provider::claude;
  EXPECT_FALSE(usage_file_parse(job));
}

}  // namespace
}  // namespace tv
