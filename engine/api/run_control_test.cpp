#include "engine/api/run_control.h"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/host/context.h"
#include "engine/host/state.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

TEST(RunControl, EveryOwnedNameIsRefusedNotYetBuilt) {
  auto ctx = std::make_shared<EngineContext>();
  auto names = run_control_names();
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), 42u);
  for (std::string_view name : {"ping", "view", "start", "shutdown", "update_finish", "session_grant_end",
                                "stop_after_step", "phones_autostart", "continue_later", "queue_editing"}) {
    EXPECT_TRUE(run_control_owns(name)) << name;
  }
  for (std::string_view name : names) {
    auto outcome = run_control_dispatch(ctx, name, Json::object());
    ASSERT_TRUE(outcome.has_value()) << name;
    ASSERT_FALSE(outcome->has_value()) << name;
    EXPECT_EQ(refused_to_json(outcome->error()),
              Json({{"code", "not_yet_built"}, {"what", "request '" + std::string(name) + "'"}}))
        << name;
  }
}

TEST(RunControl, QueueAndRetryOperationsOfAnUnknownRunAreRefused) {
  test::TempDir dir;
  auto db = db_open(dir.file("tollivane.db"));
  ASSERT_TRUE(db);
  auto ctx = std::make_shared<EngineContext>();
  ctx->db = *db;
  ctx->runs = run_registries_new(*db, LaunchSettings{}, nullptr);
  ASSERT_TRUE((*db)->lock()->run(
      "INSERT INTO runs(id, provider, cwd, mode, cli_path, state, started_at, ended_at) "
      "VALUES(7, 'claude', '/p', 'stream', '/bin/x', 'ended', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:01.000Z')"));
  const Json cases[] = {
      {{"op", "retry_now"}, {"args", {{"run", 99}}}},
      {{"op", "queue_resume"}, {"args", {{"run", 99}}}},
      {{"op", "queue_update"}, {"args", {{"run", 99}, {"queue_id", "q"}, {"text", "hello"}}}},
      {{"op", "queue_editing"}, {"args", {{"run", 99}, {"queue_id", "q"}, {"on", true}}}},
  };
  for (const Json& c : cases) {
    SCOPED_TRACE(c.dump());
    auto unknown = run_control_dispatch(ctx, c["op"].get<std::string>(), c["args"]);
    ASSERT_TRUE(unknown && !unknown->has_value());
    EXPECT_EQ(refused_to_json(unknown->error()), Json({{"code", "run_gone"}, {"id", 99}}));
    // The recorded run is served as before.
    Json args = c["args"];
    args["run"] = 7;
    auto known = run_control_dispatch(ctx, c["op"].get<std::string>(), args);
    ASSERT_TRUE(known);
    EXPECT_TRUE(known->has_value()) << refused_to_json(known->error()).dump();
  }
}

TEST(RunControl, OtherNamesAreNotItsOwn) {
  auto ctx = std::make_shared<EngineContext>();
  for (std::string_view name : {"Ping", "ping ", " ping", "pin", "", "frob", "projects", "update_begin",
                                "stop_after_stepx", "session_grant_end_", "abcdefghijklmnopqr", "studio_install_run"}) {
    EXPECT_FALSE(run_control_owns(name)) << name;
    EXPECT_FALSE(run_control_dispatch(ctx, name, nullptr).has_value()) << name;
  }
}

// An engine context on a fresh database, with the run registries.
class RunControlDb : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db_open(dir.file("tollivane.db"));
    ASSERT_TRUE(opened);
    ctx = std::make_shared<EngineContext>();
    ctx->db = *opened;
    ctx->runs = run_registries_new(*opened, LaunchSettings{}, [](int64_t) {});
    db = ctx->db.get();
  }
  test::TempDir dir;
  std::shared_ptr<EngineContext> ctx;
  Db* db = nullptr;
};

TEST_F(RunControlDb, AnswersWithoutALiveRequest) {
  auto run = run_insert(*db, "claude", "", "r", dir.path(), "stream", "claude");
  ASSERT_TRUE(run);
  struct Case {
    const char* op;
    Json args;
    std::string reply;  // the answer or the refusal, as JSON
  };
  const Case cases[] = {
      {"answer", {{"run", *run}, {"request_id", "r-1"}, {"response", "allow"}},
       R"({"code":"bad_request","reason":"the answer is not an object"})"},
      {"answer", {{"request_id", "r-1"}, {"response", {{"behavior", "allow"}}}}, R"({"code":"run_gone","id":0})"},
      {"answer", {{"run", *run}, {"request_id", "r-1"}, {"response", {{"behavior", "allow"}}}, {"session", true}},
       R"({"code":"run_gone","id":)" + std::to_string(*run) + "}"},
      {"session_grant_end", {{"run", *run}, {"kind", "read_outside"}, {"value", ""}}, "false"},
      {"session_grant_end", {{"run", 4242}, {"kind", "read_outside"}, {"value", ""}}, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto outcome = run_control_dispatch(ctx, c.op, c.args);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->has_value() ? (*outcome)->dump() : refused_to_json(outcome->error()).dump(), c.reply);
  }
}

TEST_F(RunControlDb, RunOfASessionIsItsNewestRun) {
  auto first = run_insert(*db, "claude", "sess-a", "r", dir.path(), "stream", "claude");
  auto second = run_insert(*db, "codex", "sess-a", "r", dir.path(), "exec", "codex");
  auto other = run_insert(*db, "claude", "sess-b", "r", dir.path(), "stream", "claude");
  ASSERT_TRUE(first && second && other);
  struct Case {
    Json args;
    Json reply;
  };
  const Case cases[] = {
      {{{"native_id", "sess-a"}}, Json(*second)},
      {{{"native_id", "sess-b"}}, Json(*other)},
      {{{"native_id", "sess-c"}}, Json(nullptr)},
      {{{"native_id", 5}}, Json(nullptr)},
      {Json::object(), Json(nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto outcome = run_control_dispatch(ctx, "run_of", c.args);
    ASSERT_TRUE(outcome && outcome->has_value());
    EXPECT_EQ(**outcome, c.reply);
  }
}

}  // namespace
}  // namespace tv
