#include "engine/api/session_records.h"

#include "engine/api/dispatch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/base/clock.h"
#include "engine/core/context.h"
#include "engine/store/db.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

// One project with sessions of the three programs in account folders and default homes,
// usage rows, helpers, subagents and payment events written as rows.
class SessionRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.db = dir_.db();
    sql("INSERT INTO projects(id, name, path, path_key, created_at) VALUES (1,'p','/p','\\p','2026-01-01'),"
        "(2,'q','/q','\\q','2026-01-01')");
    sql("INSERT INTO accounts(id, name, folder, folder_key, created_at, provider) VALUES"
        "(1,'Work','/h/work','\\h\\work','2026',  'claude'),(2,'Codex work','/h/cw','\\h\\cw','2026','codex')");
  }
  void sql(std::string_view text) {
    auto c = ctx_.db->lock();
    auto done = c->exec(text);
    ASSERT_TRUE(done) << text << ": " << done.error().display();
  }
  void session(std::string_view provider, std::string_view native, std::string_view file,
               std::string_view entrypoint = "cli") {
    auto c = ctx_.db->lock();
    const std::string id = std::string(provider) + ":" + std::string(native);
    ASSERT_TRUE(c->run("INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key, entrypoint, "
                       "file_mtime) VALUES (?1,?2,?3,1,?4,?4,?5,?6)",
                       id, provider, native, file, entrypoint, static_cast<int64_t>(native.size())));
  }
  void usage(std::string_view session_id, int64_t at, int64_t w5, int64_t w1h, std::string_view agent = "") {
    auto c = ctx_.db->lock();
    ASSERT_TRUE(c->run("INSERT INTO usage_rows(key, provider, session_id, agent_id, model, at_ms, cache_write_5m, "
                       "cache_write_1h) VALUES (?1,'claude',?2,?3,'m',?4,?5,?6)",
                       std::to_string(++keys_), session_id, agent, at, w5, w1h));
  }
  Json answer(std::string_view name, const Json& args) {
    auto out = api_dispatch(ctx_, name, args);
    EXPECT_TRUE(out.is_answered()) << name << " " << (out.is_refused() ? out.refusal.get().dump() : "");
    return out.is_answered() ? Json::parse(out.answer) : Json();
  }
  Json record(std::string_view id) { return answer("session", Json{{"id", id}}); }

  test::TempDb dir_{"data"};
  EngineContext ctx_;
  int keys_ = 0;
};

TEST_F(SessionRecords, CacheStaysWarmForTheSpanOfItsNewestWrite) {
  const int64_t now = 10'000'000'000;
  usage("claude:hour", now - 70 * 60000, 0, 50);    // older than the hour: not read
  usage("claude:hour", now - 59 * 60000, 0, 10);    // wrote the one-hour cache
  usage("claude:five", now - 6 * 60000, 10, 0);     // five minutes: cold after six
  usage("claude:fresh", now - 2 * 60000, 10, 0);
  usage("claude:none", now - 2 * 60000, 0, 0);      // no write: five minutes too
  usage("claude:sub", now - 60000, 0, 10, "agent");  // a subagent's call counts not
  auto warm = cache_states(*ctx_.db, now);
  ASSERT_TRUE(warm) << warm.error().display();
  ASSERT_EQ(warm->size(), 3u);
  EXPECT_EQ(warm->at("claude:hour").keeps_ms, 3600000);
  EXPECT_EQ(warm->at("claude:hour").called_ms, now - 59 * 60000);
  EXPECT_EQ(warm->at("claude:fresh").keeps_ms, 300000);
  EXPECT_EQ(warm->at("claude:none").keeps_ms, 300000);
}

TEST_F(SessionRecords, RecordsCarryAccountCreditCacheAndTheHelpersTree) {
  session("claude", "a", "/h/work/projects/-p/a.jsonl");
  session("claude", "b", "/h/workshop/projects/-p/b.jsonl");  // a sibling folder is not the account's
  session("codex", "c", "/h/cw/sessions/c.jsonl", "codex_exec");
  session("grok", "d", "/home/me/.grok/d.jsonl", "grok_exec");
  const int64_t now = now_ms();
  usage("claude:a", now - 59 * 60000, 0, 10);
  usage("claude:b", now - 6 * 60000, 10, 0);
  usage("codex:c", now - 60000, 0, 10);
  sql("INSERT INTO runs(id, provider, native_id, name, cwd, mode, cli_path, state, started_at) VALUES"
      "(1,'claude','a','r','/p','stream','/c','ended','2026'),(2,'codex','c','r','/p','stream','/c','ended','2026'),"
      "(3,'claude','b','r','/p','stream','/c','ended','2026')");
  sql("INSERT INTO run_events(run_id, ts, kind, body) VALUES (1,'t','pays','{\"source\":\"none\",\"by\":\"cli\"}'),"
      "(3,'t','pays','{}'),(2,'t','pays','not json')");
  sql("INSERT INTO helpers(id, parent_run, parent_provider, parent_native, parent_name, child_run, provider, name, "
      "brief, waiting, created_ms) VALUES (7,1,'claude','a','Lead',2,'codex','h','b',1,1),"
      "(8,2,'codex','c','Mid',3,'claude','h2','b',0,1),(9,1,'claude','a','Lead',NULL,'grok','h3','b',1,1)");
  sql("INSERT INTO subagents(session_id, agent_id, provider, kind) VALUES ('claude:a','x','claude','task'),"
      "('claude:a','y','claude','task'),('claude:b','z','claude','guardian')");
  sql("INSERT INTO settings(key, value) VALUES ('pay.grok','key'),('pockets.codex.stream','program_credit')");

  Json list = answer("sessions", Json{{"project_id", 1}});
  ASSERT_EQ(list.size(), 4u);
  std::map<std::string, Json> by_id;
  for (const auto& r : list) by_id[r["id"].get<std::string>()] = r;

  const Json& a = by_id["claude:a"];
  EXPECT_EQ(a["account"], (Json{{"id", 1}, {"name", "Work"}}));
  EXPECT_EQ(a["credit"], "subscription");
  EXPECT_EQ(a["credit_from"], "cli");
  EXPECT_EQ(a["cache"]["keeps_ms"], 3600000);
  EXPECT_EQ(a["helpers"], 2);
  EXPECT_EQ(a["helpers_open"], 2);
  EXPECT_EQ(a["subagents"], 2);
  EXPECT_FALSE(a.contains("helper_of"));

  const Json& b = by_id["claude:b"];
  EXPECT_EQ(b["account"], (Json{{"id", 0}, {"name", ""}}));
  EXPECT_EQ(b["credit"], "key");  // a pays event without a source
  EXPECT_EQ(b["credit_from"], "studio");
  EXPECT_FALSE(b.contains("cache"));
  EXPECT_FALSE(b.contains("subagents"));
  EXPECT_EQ(b["helper_of"], (Json{{"helper", 8}, {"session", "codex:c"}, {"name", "Mid"}}));

  const Json& c = by_id["codex:c"];
  EXPECT_EQ(c["account"], (Json{{"id", 2}, {"name", "Codex work"}}));
  EXPECT_EQ(c["credit"], "program_credit");  // the body did not parse: the settings decide
  EXPECT_EQ(c["credit_from"], "settings");
  EXPECT_FALSE(c.contains("cache"));  // only Claude Code keeps a prompt cache here
  EXPECT_EQ(c["helpers"], 1);
  EXPECT_EQ(c["helpers_open"], 0);
  EXPECT_EQ(c["helper_of"]["session"], "claude:a");

  const Json& d = by_id["grok:d"];
  EXPECT_EQ(d["credit"], "key");
  EXPECT_EQ(d["credit_from"], "settings");

  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> tail(keys.end() - 8, keys.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"outside", "account", "credit", "credit_from", "cache", "helpers",
                                            "helpers_open", "subagents"}));
  EXPECT_EQ(record("claude:b"), b);
  EXPECT_TRUE(record("claude:zzz").is_null());
  EXPECT_TRUE(answer("sessions", Json{{"project_id", 2}}).empty());
}

}  // namespace
}  // namespace tv
