// The session files watcher in a real engine process that runs the duties: a write to a
// session log reaches a connected studio as a "sessions-changed" push.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "engine/store/db.h"
#include "tests/support/engine_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/studio_link.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

TEST(SessionsWatchProcess, AWrittenLogReachesTheStudioAsSessionsChanged) {
  test::TempDir dir;
  for (const char* root : {"claude/projects/p", "codex/sessions", "grok/sessions"}) fs::create_directories(dir.file(root));
  test::ScopedEnv claude("CLAUDE_CONFIG_DIR", dir.file("claude"));
  test::ScopedEnv codex("CODEX_HOME", dir.file("codex"));
  test::ScopedEnv grok("GROK_HOME", dir.file("grok"));
  auto engine = test::EngineProcess::start(dir.file("data"), {"--agent"});
  ASSERT_TRUE(engine);
  auto info = engine->wait_ready();
  ASSERT_TRUE(info);
  test::StudioLink studio(*info);
  // The first scan is over once it answers done; a write after it is the watcher's.
  ASSERT_TRUE(test::wait_until([&] { return studio.ask("first_scan", Json::object())["ok"].value("done", false); }));

  std::ofstream(dir.file("claude/projects/p/s7.jsonl"))
      << R"({"type":"user","sessionId":"s7","cwd":"/work/app","uuid":"u1","timestamp":"2025-03-01T10:00:00.000Z","message":{"role":"user","content":"hello"}})"
      << "\n";
  auto push = studio.push_named("sessions-changed");
  ASSERT_TRUE(push);
  EXPECT_EQ((*push)["data"], Json::array({"claude:s7"})) << push->dump();
  EXPECT_EQ(engine->stop(), 0);
}

// A log kept under an account the person added is part of the engine's first scan: the
// account folders are read when the duties start, before the scan looks.
TEST(SessionsWatchProcess, TheFirstScanReadsAnAddedAccountsLogs) {
  test::TempDir dir;
  test::ScopedEnv claude("CLAUDE_CONFIG_DIR", dir.file("claude"));
  test::ScopedEnv codex("CODEX_HOME", dir.file("codex"));
  test::ScopedEnv grok("GROK_HOME", dir.file("grok"));
  const std::string account = dir.file("accounts/work");
  const std::string log =
      account + "/sessions/2025/03/01/rollout-2025-03-01T10-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl";
  fs::create_directories(fs::path(log).parent_path());
  std::ofstream(log) << R"({"type":"session_meta","payload":{"cwd":"/work/app","originator":"codex_exec"}})" "\n"
                     << R"({"type":"event_msg","payload":{"type":"user_message","message":"hello"}})" "\n";
  {
    auto db = db_open(dir.file("data/tollivane.db"));
    ASSERT_TRUE(db) << db.error().display();
    ASSERT_TRUE((*db)->lock()->run(
        "INSERT INTO accounts(name, folder, folder_key, created_at, provider) VALUES ('work', ?1, ?2, '2025-01-01', 'codex')",
        account, account));
  }
  auto engine = test::EngineProcess::start(dir.file("data"), {"--agent"});
  ASSERT_TRUE(engine);
  auto info = engine->wait_ready();
  ASSERT_TRUE(info);
  test::StudioLink studio(*info);
  Json answer;
  ASSERT_TRUE(test::wait_until([&] {
    answer = studio.ask("first_scan", Json::object());
    return answer["ok"].value("done", false);
  }));
  EXPECT_EQ(answer["ok"]["report"]["files_seen"], 1) << answer.dump();
  EXPECT_EQ(answer["ok"]["report"]["files_parsed"], 1) << answer.dump();
  EXPECT_EQ(engine->stop(), 0);
}

}  // namespace
}  // namespace tv
