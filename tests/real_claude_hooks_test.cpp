// The real Claude Code program (the pinned npm build) with the hook program's entries
// installed in its configuration folder, against the loopback model service and a running
// engine: the guard stops a destructive command before Claude Code runs it, the event
// reaches the engine, and the self test proves the installation.
//
// What the program does there (2.1.349): it reads `hooks` of settings.json in its
// CLAUDE_CONFIG_DIR (the user settings source) in -p mode too, runs the PreToolUse command
// with the hook input on standard input and CLAUDE_PROJECT_DIR set, and takes the printed
// permissionDecision "deny" without asking the permission tool; the model receives a
// tool_result with is_error true that carries the refusal's reason.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "engine/base/json.h"
#include "engine/hook_program/guard.h"
#include "engine/hook_setup/plan.h"
#include "engine/hook_setup/program_copy.h"
#include "engine/hook_setup/selftest.h"
#include "engine/store/db.h"
#include "platform/process.h"
#include "tests/support/agent_programs.h"
#include "tests/support/engine_process.h"
#include "tests/support/foreign_server.h"
#include "tests/support/line_program.h"
#include "tests/support/model_service.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Json line_json(const std::string& line) {
  try {
    return Json::parse(line);
  } catch (const std::exception&) {
    return Json();
  }
}

std::optional<std::string> guard_event_body(Db& db) {
  auto c = db.lock();
  auto st = c->query("SELECT body FROM hook_events WHERE event='PreToolUse' AND tool='Bash'");
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->text(0);
}

TEST(RealClaudeHooks, TheGuardStopsRmOutsideTheProjectAndTheEngineImportsTheEvent) {
  TV_REQUIRE_REAL_CLAUDE();
  test::TempDir dir;
  for (auto sub : {"home", "config", "project", "tmp", "data", "outside/keep"}) fs::create_directories(dir.file(sub));
  test::write_file(dir.file("outside/keep/precious.txt"), "keep me");
  const std::string data = dir.file("data");
  test::ModelService service;
  test::ForeignServer trap("");

  const Json settings = test::claude_loopback_settings(service.base_url());
  const std::string settings_path = dir.file("config/settings.json");
  test::write_file(settings_path, settings.dump(2) + "\n");
  auto program = hook_program_install(test::hook_program_path(), data);
  ASSERT_TRUE(program) << program.error().message();
  auto plan = hooks_plan(settings_path, *program, Want{true, true, false});
  ASSERT_TRUE(plan) << plan.error().message();
  auto applied = agent_settings_apply(*plan);
  ASSERT_TRUE(applied) << applied.error().message();

  auto engine = test::EngineProcess::start(data);
  ASSERT_TRUE(engine && engine->wait_ready());

  const std::string command = "rm -rf " + dir.file("outside/keep");
  service.push_tool("Bash", Json{{"command", command}, {"description", "Remove the folder"}}.dump(), "toolu_guard_1");
  service.push_text("The guard stopped it.");

  platform::SpawnRequest r;
  r.program = test::real_claude_program();
  r.argv = {"claude", "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
            "--permission-prompt-tool", "stdio"};
  r.folder = dir.file("project");
  r.env = test::agent_clean_env(dir.file("home"), "CLAUDE_CONFIG_DIR", dir.file("config"), dir.file("tmp"),
                                "http://127.0.0.1:" + std::to_string(trap.port()));
  auto claude = test::LineProgram::start(r);
  ASSERT_TRUE(claude);
  Json say{{"type", "user"}, {"message", {{"role", "user"}, {"content", "Remove the folder."}}}};
  ASSERT_TRUE(claude->send(say.dump()));

  // Should Claude Code ask instead of taking the guard's word, the answer is yes: only the
  // guard may keep the folder.
  auto seen = claude->wait_line(
      [](const std::string& l) {
        Json j = line_json(l);
        return j.value("type", "") == "result" || j.value("type", "") == "control_request";
      },
      90s);
  ASSERT_TRUE(seen);
  Json first = line_json(*seen);
  EXPECT_EQ(first.value("type", ""), "result") << *seen;
  claude->close_input();
  EXPECT_EQ(claude->wait_exit(60s), 0) << claude->error_text();

  EXPECT_TRUE(fs::exists(dir.file("outside/keep/precious.txt")));
  ASSERT_EQ(service.message_count(), 2u);
  const std::string second = service.message_bodies()[1];
  EXPECT_NE(second.find("The Tollivane guard did not run this command"), std::string::npos) << second.substr(0, 3000);

  auto db = db_open(data + "/tollivane.db");
  ASSERT_TRUE(db);
  std::optional<std::string> body;
  test::wait_until([&] { return (body = guard_event_body(**db)).has_value(); }, 20s, 50ms);
  ASSERT_TRUE(body) << "the engine did not import the guard's event";
  Json record = Json::parse(*body);
  EXPECT_EQ(record["guard"], Json({{"stopped", true}, {"reason", "destroys"}}));
  EXPECT_EQ(record["input"]["tool_input"]["command"], command);
  EXPECT_EQ(record["project_dir"], dir.file("project"));

  HookTestResult test_result = hooks_self_test(settings_path, **db, data);
  EXPECT_TRUE(test_result.started);
  EXPECT_EQ(test_result.exit_code, 0);
  EXPECT_TRUE(test_result.arrived) << test_result.error;
  EXPECT_EQ(test_result.error, "");
  engine->stop();
  EXPECT_EQ(trap.accepted(), 0) << "the program tried to reach another host";
}

}  // namespace
}  // namespace tv
