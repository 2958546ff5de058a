// Helper sessions with the real Claude Code (the pinned npm build) as parent and helper,
// both against the loopback model service, through a real engine process: the parent's
// scripted Bash call of the helper command opens the helper, and the helper's scripted
// answer becomes the parent's next prompt once the helper's session ends.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "engine/run/helpers.h"
#include "engine/permit/kinds.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/agent_programs.h"
#include "tests/support/engine_process.h"
#include "tests/support/foreign_server.h"
#include "tests/support/model_service.h"
#include "tests/support/scoped_env.h"
#include "tests/support/studio_link.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(RealClaudeHelpers, TheParentsBashCallOpensAHelperWhoseAnswerComesBack) {
  TV_REQUIRE_REAL_CLAUDE();
  test::TempDir dir;
  test::ModelService service;
  test::ForeignServer trap{""};
  for (const char* d : {"data", "project", "home/.claude", "tmp"}) fs::create_directories(dir.file(d));
  test::write_file(dir.file("home/.claude/settings.json"), test::claude_loopback_settings(service.base_url()).dump());
  const std::string brief = dir.file("project/brief.md");
  test::write_file(brief, "name: Keep the e-mail\n\nMake the login form keep the e-mail address.\n");
  {
    auto db = db_open(dir.file("data/tollivane.db"));
    ASSERT_TRUE(db);
    ASSERT_TRUE(settings_set(**db, "cli.claude.path", test::real_claude_program()));
    ASSERT_TRUE(permit_mode_set(**db, PermitMode::full, std::nullopt));
  }
  const std::string to_trap = "http://127.0.0.1:" + std::to_string(trap.port());
  test::ScopedEnv home("HOME", dir.file("home"));
  test::ScopedEnv tmp("TMPDIR", dir.file("tmp"));
  test::ScopedEnv proxy("HTTPS_PROXY", to_trap);
  test::ScopedEnv proxy_plain("HTTP_PROXY", to_trap);
  test::ScopedEnv no_proxy("NO_PROXY", "127.0.0.1");

  // The parent calls the command; then the parent's next step and the helper's turn both
  // get the same words, whichever asks first.
  const std::string answer = "The login form keeps the e-mail address now.";
  service.push_tool("Bash", Json{{"command", "tollivane-helper open \"" + brief + "\""},
                                 {"description", "Open a helper"}}.dump());
  service.push_text(answer);
  service.push_text(answer);

  auto engine = test::EngineProcess::start(dir.file("data"));
  ASSERT_TRUE(engine);
  auto info = engine->wait_ready();
  ASSERT_TRUE(info);
  test::StudioLink studio(*info);
  Json started = studio.ask("start", {{"folder", dir.file("project")}, {"name", "Main"}});
  ASSERT_TRUE(started.contains("ok") && started["ok"].is_number_integer()) << started.dump();
  const int64_t parent = started["ok"];
  ASSERT_TRUE(studio.ask("prompt", {{"run", parent}, {"prompt_id", "go-1"}, {"text", "Hand the login fix over."}})
                  .contains("ok"));

  auto db = db_open(dir.file("data/tollivane.db"));
  ASSERT_TRUE(db);
  std::optional<Helper> helper;
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto h = helper_get(**db, 1);
        if (h && *h && (*h)->child_run) helper = **h;
        return helper.has_value();
      },
      90s));
  EXPECT_EQ(helper->parent_run, parent);
  EXPECT_EQ(helper->name, "Keep the e-mail");
  // The helper's turn ends; its session stays until it is closed, then the answer is due.
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto r = run_get(**db, *helper->child_run);
        return r && *r && (*r)->state == "ready" && !(*r)->native_id.empty();
      },
      90s));
  Json closed = studio.ask("close", {{"run", *helper->child_run}});
  EXPECT_TRUE(closed.contains("ok")) << closed.dump();

  std::string delivered;
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto prompts = prompts_of_run(**db, parent);
        if (prompts)
          for (const auto& p : *prompts)
            if (p.text.starts_with("[Tollivane] Answer of helper 1")) delivered = p.text;
        return !delivered.empty();
      },
      90s));
  EXPECT_TRUE(delivered.ends_with("\n\n-----\n\n" + answer)) << delivered;
  // The parent's program received it as its next prompt and asked the model with it.
  EXPECT_TRUE(test::wait_until(
      [&] {
        for (const std::string& body : service.message_bodies())
          if (body.find("[Tollivane] Answer of helper 1") != std::string::npos) return true;
        return false;
      },
      90s));
  bool brief_seen = false;
  for (const std::string& body : service.message_bodies())
    brief_seen = brief_seen || body.find("[Tollivane] Helper brief from the session") != std::string::npos;
  EXPECT_TRUE(brief_seen);
  EXPECT_EQ(trap.accepted(), 0) << "a program tried to reach another host";
}

}  // namespace
}  // namespace tv
