#include "engine/usage/grok_lines.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace tv {
namespace {

// A turn end of a Grok session log; `meta_ms` null leaves out the agent's time.
std::string grok_turn_end(const Json& usage, const std::string& prompt = "p1", const Json& meta_ms = 1700000000123,
                          const Json& seconds = 1600000000) {
  Json params = {{"sessionId", "g1"}, {"update", {{"sessionUpdate", "turn_completed"}, {"prompt_id", prompt}, {"usage", usage}}}};
  if (!meta_ms.is_null()) params["_meta"] = {{"agentTimestampMs", meta_ms}};
  Json line = {{"method", "session/update"}, {"params", params}};
  if (!seconds.is_null()) line["timestamp"] = seconds;
  return line.dump();
}

Json grok_counts(const Json& input, const Json& output, const Json& cached = 0, const Json& creation = 0,
                 const Json& reasoning = 0, const Json& ticks = nullptr) {
  Json c = {{"inputTokens", input},
            {"outputTokens", output},
            {"cachedReadTokens", cached},
            {"cacheCreationTokens", creation},
            {"reasoningTokens", reasoning}};
  if (!ticks.is_null()) c["costUsdTicks"] = ticks;
  return c;
}

class GrokUsage : public ::testing::Test {
 protected:
  UsageFileRead read(const std::vector<std::string>& lines, const std::optional<std::string>& summary = std::nullopt) {
    std::string content;
    for (const auto& l : lines) content += l + "\n";
    std::filesystem::create_directories(dir_.file("sessions/w/g1"));
    test::write_file(dir_.file("sessions/w/g1/updates.jsonl"), content);
    if (summary) test::write_file(dir_.file("sessions/w/g1/summary.json"), *summary);
    UsageFileJob job;
    job.file.path = dir_.file("sessions/w/g1/updates.jsonl");
    job.file.session_id = "g1";
    job.file.provider = Provider::grok;
    auto r = usage_file_parse(job);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : UsageFileRead{};
  }
  test::TempDir dir_;
};

TEST_F(GrokUsage, ATurnEndGivesAReadingPerModelWithItsStatedCost) {
  Json usage = {{"modelUsage",
                 {{"grok-4", grok_counts(1000, 50, 200, 100, 30, 123456789)},
                  {"grok-code-fast", grok_counts(10, 5, 0, 0, 0, 9999)}}}};
  auto r = read({R"({"params":{"update":{"sessionUpdate":"agent_message_chunk"}}})", grok_turn_end(usage)});
  ASSERT_EQ(r.readings.size(), 2u);
  const auto& x = r.readings[0];
  EXPECT_EQ(x.key, "grok:p1:grok-4");
  EXPECT_EQ(x.model, "grok-4");
  EXPECT_EQ(x.at_ms, 1700000000123);
  EXPECT_EQ(x.input_uncached, 700);
  EXPECT_EQ(x.cache_read, 200);
  EXPECT_EQ(x.cache_write_5m, 100);
  EXPECT_EQ(x.cache_write_1h, 0);
  EXPECT_EQ(x.output, 50);
  EXPECT_EQ(x.reasoning, 30);
  EXPECT_EQ(x.cost, 12345);
  EXPECT_EQ(x.entrypoint, "grok");
  EXPECT_EQ(r.readings[1].key, "grok:p1:grok-code-fast");
  EXPECT_EQ(r.readings[1].cost, 0);
  EXPECT_TRUE(r.bad_lines.empty());
  EXPECT_TRUE(r.state.is_null());
}

TEST_F(GrokUsage, WithoutPerModelCountsTheUsageItselfIsOneReading) {
  for (const Json& usage : {grok_counts(40, 4, 0, 0, -3, 1.5),
                            [] {
                              Json u = grok_counts(40, 4, 0, 0, -3, 1.5);
                              u["modelUsage"] = Json::object();
                              return u;
                            }()}) {
    auto r = read({grok_turn_end(usage, "p2", nullptr)});
    ASSERT_EQ(r.readings.size(), 1u) << usage;
    EXPECT_EQ(r.readings[0].key, "grok:p2:");
    EXPECT_EQ(r.readings[0].model, "");
    EXPECT_EQ(r.readings[0].reasoning, 0);
    EXPECT_FALSE(r.readings[0].cost.has_value());    // a fractional cost is priced by the ingestion
    EXPECT_EQ(r.readings[0].at_ms, 1600000000000);  // the line's seconds
  }
}

TEST_F(GrokUsage, BadEntriesAndLinesAreSetAside) {
  struct Case {
    std::string line;
    const char* why;
  };
  const Case cases[] = {
      {grok_turn_end(grok_counts(40, 1, 50)), kUsageBadCount},
      {grok_turn_end(grok_counts(40, 1.5)), kUsageBadCount},
      {grok_turn_end(grok_counts("40", 1)), kUsageBadCount},
      {grok_turn_end(grok_counts(40, 1), ""), kUsageNoKey},
      {grok_turn_end(grok_counts(40, 1), "p", nullptr, nullptr), kUsageNoTime},
      {R"({"params":{"update":{"sessionUpdate":"turn_completed","usage":{)", kUsageNotUsage},
  };
  for (const auto& c : cases) {
    auto r = read({c.line});
    EXPECT_TRUE(r.readings.empty()) << c.line;
    ASSERT_EQ(r.bad_lines.size(), 1u) << c.line;
    EXPECT_EQ(r.bad_lines[0].second, c.why) << c.line;
  }
  // Cache counts given as text read as 0; one bad model entry leaves the good one.
  Json usage = {{"modelUsage", {{"a", grok_counts(40, 1, "50")}, {"b", grok_counts(-1, 1)}}}};
  auto r = read({grok_turn_end(usage)});
  ASSERT_EQ(r.readings.size(), 1u);
  EXPECT_EQ(r.readings[0].input_uncached, 40);
  ASSERT_EQ(r.bad_lines.size(), 1u);
  // Turn ends without a usage object pass by silently.
  auto quiet = read({R"({"params":{"update":{"sessionUpdate":"turn_completed","prompt_id":"p"}}})"});
  EXPECT_TRUE(quiet.readings.empty());
  EXPECT_TRUE(quiet.bad_lines.empty());
}

TEST_F(GrokUsage, TheSummaryTellsHowTheSessionWasStarted) {
  struct Case {
    std::optional<std::string> summary;
    const char* entrypoint;
  };
  const Case cases[] = {
      {R"({"session_kind":"subagent"})", "grok_subagent"},
      {R"({"session_kind":"headless"})", "grok_exec"},
      {R"({"session_kind":"Headless"})", "grok"},
      {"not json", "grok"},
      {std::nullopt, "grok"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_.file("sessions/w/g1/summary.json"));
    auto r = read({grok_turn_end(grok_counts(1, 1))}, c.summary);
    ASSERT_EQ(r.readings.size(), 1u);
    EXPECT_EQ(r.readings[0].entrypoint, c.entrypoint) << c.summary.value_or("(none)");
  }
}

TEST(GrokLineTime, AgentTimeFirstThenSeconds) {
  EXPECT_EQ(grok_line_time(-5, Json::object()), -5);
  EXPECT_EQ(grok_line_time(std::nullopt, Json{{"timestamp", 1700000000}}), 1700000000000);
  EXPECT_EQ(grok_line_time(std::nullopt, Json{{"timestamp", 1.5}}), std::nullopt);
  EXPECT_EQ(grok_line_time(std::nullopt, Json::object()), std::nullopt);
}

}  // namespace
}  // namespace tv
