#include "engine/run/context.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/core/context.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "engine/run/prompt.h"
#include "tests/support/fake_claude_runs.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

Json context_json(std::string_view text) { return *json_parse_strict(text); }

int64_t part_tokens(const Json& usage, std::string_view part) {
  for (const Json& p : usage["parts"]) {
    if (p["part"] == part) return p["tokens"].get<int64_t>();
  }
  return -1;
}

TEST(ContextUsage, ReadingOfTheProgramsAnswer) {
  const Json answer = context_json(R"({"maxTokens":900,"model":"claude-x","autoCompactThreshold":800,"categories":[
    {"name":"System prompt","tokens":300},{"name":"System tools","tokens":120},{"name":"Messages","tokens":50},
    {"name":"Free space","tokens":170},{"name":"Autocompact buffer","tokens":45},
    {"name":"Deferred tools","tokens":99,"isDeferred":true},{"name":"Free space","kind":"used","tokens":7},
    {"name":"Skills","tokens":-3}]})");
  const std::optional<Json> usage = claude_context_read(answer);
  ASSERT_TRUE(usage);
  EXPECT_EQ((*usage)["window"], 900);
  EXPECT_EQ((*usage)["used"], 477);
  EXPECT_EQ((*usage)["compact_at"], 800);
  EXPECT_EQ((*usage)["model"], "claude-x");
  EXPECT_EQ(part_tokens(*usage, "system"), 300);
  EXPECT_EQ(part_tokens(*usage, "tools"), 120);
  EXPECT_EQ(part_tokens(*usage, "messages"), 50);
  EXPECT_EQ(part_tokens(*usage, "other"), 7);
  EXPECT_EQ(part_tokens(*usage, "skills"), 0);
  EXPECT_EQ(part_tokens(*usage, "free"), 423);
  ASSERT_EQ((*usage)["parts"].size(), 9u);
  EXPECT_EQ((*usage)["parts"][0]["part"], "system");
  EXPECT_EQ((*usage)["parts"][8]["part"], "free");

  struct Case {
    const char* answer;
    Json compact_at;
  };
  const Case cases[] = {
      {R"({"maxTokens":900,"autoCompactThreshold":800,"isAutoCompactEnabled":false})", nullptr},
      {R"({"maxTokens":900,"autoCompactThreshold":900})", nullptr},
      {R"({"maxTokens":900,"autoCompactThreshold":800,"isAutoCompactEnabled":"yes"})", 800},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(claude_context_read(context_json(c.answer)).value()["compact_at"], c.compact_at) << c.answer;
  }
  for (const char* bad : {R"({"maxTokens":0})", R"({"maxTokens":"900"})", "{}", "null"}) {
    EXPECT_FALSE(claude_context_read(context_json(bad))) << bad;
  }
}

TEST(ContextUsage, KeptReadingThenTheRecordsThenNothing) {
  test::TempDir dir;
  EngineContext ctx;
  ctx.db = *db_open(dir.file("t.db"));
  for (const char* blank : {"", "   "}) {
    auto refused = context_usage_cmd(ctx, blank);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused_to_json(refused.error()),
              Json({{"code", "bad_request"}, {"reason", "a session is named by its native_id"}}));
  }
  EXPECT_EQ(*context_usage_cmd(ctx, "s-1"), context_json(R"({"source":"none","parts":null})"));

  ASSERT_TRUE(ctx.db->lock()->run("INSERT INTO projects(id, path, path_key, name, created_at) VALUES(1, '/p', '/p', 'p', 'x')"));
  ASSERT_TRUE(ctx.db->lock()->run(
      "INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key, context_tokens) "
      "VALUES('claude:s-1', 'claude', 's-1', 1, '/f', '/f', 1234)"));
  EXPECT_EQ(*context_usage_cmd(ctx, " s-1 "),
            context_json(R"({"source":"total","used":1234,"window":null,"compact_at":null,"parts":null})"));

  // The newest run's events know more than the session log: their size and window.
  ASSERT_TRUE(ctx.db->lock()->run(
      "INSERT INTO runs(id, provider, native_id, name, cwd, mode, cli_path, state, started_at) "
      "VALUES(1, 'claude', 's-1', 'r', '/p', 'stream', '/c', 'ended', 'x')"));
  ASSERT_TRUE(ctx.db->lock()->run(
      "INSERT INTO run_events(run_id, ts, kind, body) VALUES"
      "(1, 't', 'said', '{\"message\":{\"usage\":{\"input_tokens\":600,\"cache_read_input_tokens\":70}}}'),"
      "(1, 't', 'turn_end', '{\"total_cost_usd\":1,\"modelUsage\":{\"m\":{\"contextWindow\":200000}}}')"));
  EXPECT_EQ(*context_usage_cmd(ctx, "s-1"),
            context_json(R"({"source":"total","used":670,"window":200000,"compact_at":null,"parts":null})"));
  // Cleared: the events know nothing any more, and the session log's count stands.
  ASSERT_TRUE(ctx.db->lock()->run("INSERT INTO run_events(run_id, ts, kind, body) VALUES(1, 't', 'cleared', '{}')"));
  EXPECT_EQ((*context_usage_cmd(ctx, "s-1"))["used"], 1234);

  // A kept value whose parts are no array is passed over.
  ASSERT_TRUE(settings_set(*ctx.db, "context.s-1", R"({"window":9,"parts":"x"})"));
  EXPECT_EQ((*context_usage_cmd(ctx, "s-1"))["source"], "total");
  ASSERT_TRUE(settings_set(*ctx.db, "context.s-1", R"({"window":9,"parts":[],"at":5,"source":"now"})"));
  EXPECT_EQ(*context_usage_cmd(ctx, "s-1"), context_json(R"({"window":9,"parts":[],"at":5,"source":"kept"})"));
}

// A live fake-claude session that answers `get_context_usage`: asked while idle it gives
// the nine parts and keeps them; asked while its turn runs, the kept reading, and without
// one the records' total.
using ContextLive = test::FakeClaudeRuns;

TEST_F(ContextLive, IdleSessionIsAskedBusyOneAnswersFromWhatIsKept) {
  test::write_file(
      dir.file("script.txt"),
      "always get_context_usage\n"
      R"(print {"type":"control_response","response":{"subtype":"success","request_id":"{{request_id}}","response":)"
      R"({"maxTokens":900,"model":"claude-x","isAutoCompactEnabled":true,"autoCompactThreshold":800,"categories":[)"
      R"({"name":"System prompt","tokens":300},{"name":"System tools","tokens":120},{"name":"Messages","tokens":50},)"
      R"({"name":"Free space","tokens":170},{"name":"Autocompact buffer","tokens":45}]}}})" "\n");
  auto id = claude_run_start(ctx, project, "ctx", std::string("s-ctx"), {});
  ASSERT_TRUE(id) << run_error_text(id.error());

  auto now = context_usage_cmd(ctx, "s-ctx");
  ASSERT_TRUE(now);
  EXPECT_EQ((*now)["source"], "now");
  EXPECT_EQ((*now)["window"], 900);
  EXPECT_EQ((*now)["used"], 470);
  EXPECT_EQ((*now)["compact_at"], 800);
  EXPECT_EQ((*now)["model"], "claude-x");
  ASSERT_EQ((*now)["parts"].size(), 9u);
  const std::vector<std::pair<std::string, int64_t>> want = {{"system", 300}, {"tools", 120}, {"mcp", 0},
                                                             {"agents", 0},   {"memory", 0},   {"skills", 0},
                                                             {"messages", 50}, {"other", 0},  {"free", 430}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*now)["parts"][i]["part"], want[i].first);
    EXPECT_EQ((*now)["parts"][i]["tokens"], want[i].second);
  }

  // A turn runs (the program never answers the prompt): nothing is asked of it.
  ASSERT_TRUE(run_send_prompt(ctx, *id, "p-1", "work", {}));
  auto kept = context_usage_cmd(ctx, "s-ctx");
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["source"], "kept");
  EXPECT_EQ((*kept)["at"], (*now)["at"]);
  ASSERT_TRUE(ctx.db->lock()->run("DELETE FROM settings WHERE key='context.s-ctx'"));
  ASSERT_TRUE(ctx.db->lock()->run("INSERT INTO projects(id, path, path_key, name, created_at) VALUES(7, '/q', '/q', 'q', 'x')"));
  ASSERT_TRUE(ctx.db->lock()->run(
      "INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key, context_tokens) "
      "VALUES('claude:s-ctx', 'claude', 's-ctx', 7, '/f', '/f', 321)"));
  auto total = context_usage_cmd(ctx, "s-ctx");
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, context_json(R"({"source":"total","used":321,"window":null,"compact_at":null,"parts":null})"));
}

}  // namespace
}  // namespace tv
