#include "engine/usage/codex_lines.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace tv {
namespace {

std::string codex_meta(const Json& payload) {
  return Json{{"timestamp", "2026-03-01T10:00:00.000Z"}, {"type", "session_meta"}, {"payload", payload}}.dump();
}
std::string codex_turn(const Json& model) {
  return Json{{"timestamp", "2026-03-01T10:00:01.000Z"}, {"type", "turn_context"}, {"payload", {{"model", model}}}}
      .dump();
}
std::string codex_record(const std::string& response, const Json& usage,
                         const Json& ts = "2026-03-01T10:00:02.500Z") {
  Json line = {{"type", "token_usage_record"}, {"payload", {{"response_id", response}, {"usage", usage}}}};
  if (!ts.is_null()) line["timestamp"] = ts;
  return line.dump();
}
std::string codex_count(const Json& total, const Json& last, const Json& limits = nullptr,
                        const std::string& ts = "2026-03-01T10:00:03.000Z") {
  Json payload = {{"type", "token_count"}};
  payload["info"] = total.is_null() ? Json(nullptr)
                                    : Json{{"total_token_usage", {{"total_tokens", total}}}, {"last_token_usage", last}};
  if (!limits.is_null()) payload["rate_limits"] = limits;
  return Json{{"timestamp", ts}, {"type", "event_msg"}, {"payload", payload}}.dump();
}
Json codex_usage(int64_t input, int64_t cached, int64_t output, int64_t write = 0, int64_t reasoning = 0) {
  return {{"input_tokens", input},
          {"cached_input_tokens", cached},
          {"cache_write_input_tokens", write},
          {"output_tokens", output},
          {"reasoning_output_tokens", reasoning}};
}

class CodexUsage : public ::testing::Test {
 protected:
  UsageFileRead read(const std::vector<std::string>& lines, int64_t offset = 0, const Json& state = nullptr) {
    std::string content;
    for (const auto& l : lines) content += l + "\n";
    test::write_file(dir_.file("rollout.jsonl"), content);
    UsageFileJob job;
    job.file.path = dir_.file("rollout.jsonl");
    job.file.session_id = "th1";
    job.file.provider = Provider::codex;
    job.offset = offset;
    job.state = state;
    auto r = usage_file_parse(job);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : UsageFileRead{};
  }
  test::TempDir dir_;
};

TEST_F(CodexUsage, RecordsGiveOneReadingEachAndSilenceTheRunningTotals) {
  auto r = read({codex_meta({{"originator", "codex_exec"}, {"source", "exec"}}), codex_turn("gpt-5.5"),
                 codex_count(100, codex_usage(100, 0, 10)),
                 codex_record("resp_1", codex_usage(120, 20, 30, 0, 7)),
                 codex_count(250, codex_usage(150, 0, 20), {{"primary", {{"used_percent", 5}}}}),
                 codex_record("resp_2", codex_usage(12, 5, 1, 10))});
  ASSERT_EQ(r.readings.size(), 3u);
  EXPECT_EQ(r.readings[0].key, "codex:c:th1:100");
  EXPECT_EQ(r.readings[1].key, "codex:resp_1");
  EXPECT_EQ(r.readings[2].key, "codex:resp_2");
  const auto& x = r.readings[1];
  EXPECT_EQ(x.model, "gpt-5.5");
  EXPECT_EQ(x.entrypoint, "codex_exec");
  EXPECT_EQ(x.at_ms, 1772359202500);
  EXPECT_EQ(x.input_uncached, 100);
  EXPECT_EQ(x.cache_read, 20);
  EXPECT_EQ(x.output, 30);
  EXPECT_EQ(x.reasoning, 7);
  EXPECT_EQ(x.iteration, "message");
  // Input 12 with 5 cached and 10 written leaves nothing uncached rather than a negative count.
  EXPECT_EQ(r.readings[2].input_uncached, 0);
  EXPECT_EQ(r.readings[2].cache_write_5m, 10);
  // The totals after the first record give no reading, but their limits still give a snapshot.
  ASSERT_EQ(r.limit_snapshots.size(), 1u);
  EXPECT_EQ(r.limit_snapshots[0].first, 1772359203000);
  EXPECT_TRUE(r.bad_lines.empty());
  EXPECT_EQ(r.state, Json::parse(R"({"model":"gpt-5.5","records":true,"total":100,"entrypoint":"codex_exec"})"));
}

TEST_F(CodexUsage, RunningTotalsGiveAReadingPerNewTotal) {
  auto r = read({codex_count(100, codex_usage(100, 0, 1)), codex_count(100, codex_usage(100, 0, 1)),
                 codex_count(250, codex_usage(150, 0, 2)), codex_count(nullptr, nullptr),
                 codex_count(-4, codex_usage(1, 0, 1))});
  ASSERT_EQ(r.readings.size(), 3u);
  EXPECT_EQ(r.readings[0].key, "codex:c:th1:100");
  EXPECT_EQ(r.readings[1].key, "codex:c:th1:250");
  EXPECT_EQ(r.readings[2].key, "codex:c:th1:-4");
  EXPECT_TRUE(r.bad_lines.empty());
  EXPECT_EQ(r.state["total"], -4);
}

TEST_F(CodexUsage, TheStateCarriesOverAndAFreshReadForgetsIt) {
  const std::vector<std::string> lines = {codex_count(100, codex_usage(100, 0, 1)), codex_count(300, codex_usage(200, 0, 1))};
  std::string first = lines[0] + "\n";
  Json carried = {{"model", "m1"}, {"records", false}, {"total", 100}, {"entrypoint", "codex_cli_rs"}};
  auto r = read(lines, static_cast<int64_t>(first.size()), carried);
  ASSERT_EQ(r.readings.size(), 1u);
  EXPECT_EQ(r.readings[0].key, "codex:c:th1:300");
  EXPECT_EQ(r.readings[0].model, "m1");
  EXPECT_EQ(r.readings[0].entrypoint, "codex_cli_rs");

  // Records seen before silence the totals of a later read ...
  Json with_records = {{"records", true}};
  EXPECT_TRUE(read(lines, static_cast<int64_t>(first.size()), with_records).readings.empty());
  // ... but a read from the start begins fresh.
  EXPECT_EQ(read(lines, 0, with_records).readings.size(), 2u);

  // Nothing new: the state comes back in its full form.
  std::string all = lines[0] + "\n" + lines[1] + "\n";
  auto none = read(lines, static_cast<int64_t>(all.size()), Json{{"model", "m1"}, {"total", "x"}});
  EXPECT_TRUE(none.readings.empty());
  EXPECT_EQ(none.offset, static_cast<int64_t>(all.size()));
  EXPECT_EQ(none.state, Json::parse(R"({"model":"m1","records":false,"total":null,"entrypoint":""})"));
}

TEST_F(CodexUsage, ModelAndEntrypointFollowTheirLines) {
  auto r = read({codex_meta({{"originator", ""}, {"source", "exec"}}), codex_turn("m1"),
                 codex_record("a", codex_usage(1, 0, 1)), codex_turn(5), codex_record("b", codex_usage(1, 0, 1)),
                 codex_turn("m2"), codex_record("c", codex_usage(1, 0, 1)), codex_meta({{"source", "vscode"}}),
                 codex_record("d", codex_usage(1, 0, 1))});
  ASSERT_EQ(r.readings.size(), 4u);
  EXPECT_EQ(r.readings[0].model, "m1");
  EXPECT_EQ(r.readings[0].entrypoint, "");  // an empty originator wins over the source
  EXPECT_EQ(r.readings[1].model, "m1");     // a model that is no text changes nothing
  EXPECT_EQ(r.readings[2].model, "m2");
  EXPECT_EQ(r.readings[3].entrypoint, "vscode");
}

TEST_F(CodexUsage, BadLinesAreSetAsideWithTheirReason) {
  struct Case {
    std::string line;
    const char* why;  // nullptr: skipped without trace
  };
  const Case cases[] = {
      {codex_record("r", codex_usage(5, 10, 1)), kUsageBadCount},
      {codex_record("r", {{"input_tokens", -1}}), kUsageBadCount},
      {codex_record("r", {{"output_tokens", 1.5}}), kUsageBadCount},
      {codex_record("r", codex_usage(5, 1, 1), nullptr), kUsageNoTime},
      {codex_record("", codex_usage(5, 1, 1)), kUsageNoKey},
      {R"({"type":"token_usage_record","payload":)", kUsageNotUsage},
      {R"({"type":"event_msg","payload":{"type":"token_count")", kUsageNotUsage},
      {R"({"type":"event_msg","payload":{"type":token_count)", nullptr},
      {codex_count(50, {{"input_tokens", "7"}}), kUsageBadCount},
  };
  for (const auto& c : cases) {
    auto r = read({c.line});
    EXPECT_TRUE(r.readings.empty()) << c.line;
    if (!c.why) {
      EXPECT_TRUE(r.bad_lines.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(r.bad_lines.size(), 1u) << c.line;
    EXPECT_EQ(r.bad_lines[0].second, c.why) << c.line;
    EXPECT_EQ(r.bad_lines[0].first, c.line);
  }
  // A record without a time still silences the totals after it.
  auto r = read({codex_record("r", codex_usage(5, 1, 1), nullptr), codex_count(10, codex_usage(5, 1, 1))});
  EXPECT_TRUE(r.readings.empty());
  EXPECT_EQ(r.state["records"], true);
}

TEST_F(CodexUsage, ASnapshotOnlyWhenTheLimitsChange) {
  Json a = {{"primary", {{"used_percent", 5}, {"resets_at", 100}}}, {"secondary", {{"used_percent", 1}}}};
  Json a_reordered = {{"secondary", {{"used_percent", 1}}}, {"primary", {{"resets_at", 100}, {"used_percent", 5}}}};
  Json b = {{"primary", {{"used_percent", 6}}}};
  auto same = read({codex_count(1, codex_usage(1, 0, 1), a), codex_count(2, codex_usage(1, 0, 1), a_reordered),
                    codex_count(3, codex_usage(1, 0, 1), a)});
  EXPECT_EQ(same.limit_snapshots.size(), 1u);
  auto changing = read({codex_count(1, codex_usage(1, 0, 1), a), codex_count(2, codex_usage(1, 0, 1), b),
                        codex_count(3, codex_usage(1, 0, 1), a), codex_count(4, codex_usage(1, 0, 1), b, "yesterday")});
  ASSERT_EQ(changing.limit_snapshots.size(), 3u);  // the one without a readable time is dropped
  EXPECT_EQ(changing.limit_snapshots[1].second, b);
}

}  // namespace
}  // namespace tv
