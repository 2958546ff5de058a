// The read-side commands answered by a real engine process over the host link: a run's
// feed and one event, a session's weight, newest run and task lists, the waiting sessions,
// an agent program's status and the usage overview, on a database written before the
// engine starts.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/base/json.h"
#include "engine/link/caller.h"
#include "engine/link/engine_file.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/engine_process.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

Json read_ask(const EngineInfo& info, const std::string& op, const Json& args) {
  auto stream = local_engine_dial(info, engine_hello_build(1, 1));
  EXPECT_TRUE(stream) << (stream ? "" : stream.error().display());
  if (!stream) return nullptr;
  EXPECT_TRUE(stream->write(json_dump(Json{{"id", 1}, {"op", op}, {"args", args}}) + "\n"));
  auto line = stream->read_line();
  stream->shutdown();
  if (!line || !*line) return nullptr;
  auto parsed = json_parse_strict(**line);
  return parsed ? *parsed : Json(nullptr);
}

TEST(ReadCommandsProcess, FeedWeightAndUsageAnswerOverTheHostLink) {
  test::TempDir dir;
  const std::string data = dir.file("data");
  {
    auto db = db_open(data + "/tollivane.db");
    ASSERT_TRUE(db) << db.error().display();
    auto c = (*db)->lock();
    ASSERT_TRUE(c->exec(
        "INSERT INTO runs(id, provider, native_id, name, cwd, mode, cli_path, state, started_at, ended_at) VALUES "
        "(1,'claude','s1','r','/p','stream','/c','ended','2026-01-01T00:00:00.000Z','2026-01-01T00:01:00.000Z');"
        "INSERT INTO run_events(run_id, ts, kind, body) VALUES (1,'t','said','{}'),(1,'t','codex','{}'),"
        "(1,'t','turn_end','{\"total_cost_usd\":0.5}'),(1,'t','turn_end','{\"total_cost_usd\":0.75}'),"
        "(1,'t','todos','{\"prompt\":\"P\",\"todos\":[\"one\"]}');"
        "INSERT INTO usage_rows(key, provider, session_id, model, at_ms, input_uncached, cost_micro) VALUES "
        "('k1','claude','claude:s1','m',1000,10,250),('k2','codex','codex:x','m',2000,5,NULL);"));
  }
  const std::string program = dir.file("grok.sh");
  test::write_file(program, "#!/bin/sh\necho 'grok 0.1'\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  {
    auto db = db_open(data + "/tollivane.db");
    ASSERT_TRUE(db) << db.error().display();
    ASSERT_TRUE(settings_set(**db, "cli.grok.path", program));
  }
  auto engine = test::EngineProcess::start(data);
  auto info = engine->wait_ready();
  ASSERT_TRUE(info);

  Json feed = read_ask(*info, "session_feed", {{"run", 1}, {"last", 10}});
  ASSERT_TRUE(feed.contains("ok")) << feed.dump();
  EXPECT_EQ(feed["ok"]["events"].size(), 4u);
  EXPECT_EQ(feed["ok"]["view"]["alive"], false);
  Json raw = read_ask(*info, "run_event", {{"id", 2}});
  EXPECT_EQ(raw["ok"]["kind"], "codex");
  Json weight = read_ask(*info, "session_weight", {{"native_id", "s1"}});
  EXPECT_EQ(weight["ok"]["cost_last"], 0.25);
  EXPECT_EQ(read_ask(*info, "run_of_session", {{"native_id", "s1"}})["ok"], 1);
  Json usage = read_ask(*info, "usage_overview", Json::object());
  EXPECT_EQ(usage["ok"]["total"]["calls"], 2);
  EXPECT_EQ(usage["ok"]["total"]["cost_micro"], 250);
  EXPECT_EQ(usage["ok"]["unpriced"].dump(), R"([["m",1]])");
  EXPECT_EQ(read_ask(*info, "session_tasks", {{"native_id", "s1"}})["ok"].dump(), R"([["P",["one"]]])");
  EXPECT_EQ(read_ask(*info, "attention", Json::object())["ok"].dump(), "[]");
  Json grok = read_ask(*info, "grok_status", Json::object());
  EXPECT_EQ(grok["ok"]["search"]["found"]["path"], program) << grok.dump();
  EXPECT_EQ(grok["ok"]["version"], "grok 0.1");
  Json missing = read_ask(*info, "session_feed", Json::object());
  EXPECT_TRUE(missing.contains("refused")) << missing.dump();
  EXPECT_TRUE(engine->stop());
}

}  // namespace
}  // namespace tv
