// The session files watcher in a real engine process that runs the duties: a write to a
// session log reaches a connected studio as a "sessions-changed" push.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "tests/support/engine_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/studio_link.h"
#include "tests/support/temp_dir.h"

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

}  // namespace
}  // namespace tv
