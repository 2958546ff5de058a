// Helper sessions through a real engine process: a fake Claude Code parent started with
// `start` runs the real helper command in its shell; the engine opens the helper as a
// second fake session with its brief, and the helper's answer comes back to the parent as
// a prompt of its own.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>

#include "engine/run/helpers.h"
#include "engine/permit/kinds.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/engine_process.h"
#include "tests/support/scoped_env.h"
#include "tests/support/studio_link.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string turn_lines(std::string_view session, std::string_view result) {
  return std::string(R"(print {"type":"system","subtype":"init","session_id":")") + std::string(session) +
         R"(","model":"claude-opus-4-1","permissionMode":"default","claude_code_version":"2.1.0","apiKeySource":"none","uuid":"i-{{uuid}}"})" "\n"
         R"(print {"type":"user","uuid":"{{uuid}}","isReplay":true,"message":{"role":"user","content":"x"}})" "\n"
         R"(print {"type":"result","subtype":"success","is_error":false,"result":")" + std::string(result) +
         R"(","session_id":")" + std::string(session) + R"(","uuid":"r-{{uuid}}"})" "\n";
}

TEST(HelpersProcess, AParentOpensAHelperWithTheRealCommandAndGetsItsAnswer) {
  test::TempDir dir;
  const std::string data = dir.file("data"), project = dir.file("project"), log = dir.file("log");
  fs::create_directories(project);
  fs::create_directories(data);
  fs::create_directories(dir.file("bin"));
  fs::create_symlink(TV_FAKE_CLAUDE, dir.file("bin/claude"));
  const std::string brief = dir.file("brief.md");
  test::write_file(brief, "name: Fix login\n\nMake the login form keep the e-mail address.\n");
  // The helper answers once and ends; the parent runs the helper command in its first turn.
  test::write_file(dir.file("script"),
                   "always Helper brief from\n" + turn_lines("h1", "The form keeps it now.") + "exit 0\n" +
                       "always Answer of helper\n" + turn_lines("p1", "thanks") + "always parent-go\n" +
                       "shell tollivane-helper open \"" + brief + "\"\n" + turn_lines("p1", "asked") +
                       "always say-hello\n" + turn_lines("p1", "hello"));
  {
    auto db = db_open(data + "/tollivane.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(settings_set(**db, "cli.claude.path", dir.file("bin/claude")));
    // A mode that lets commands inside the project through: the command needs no yes.
    ASSERT_TRUE(permit_mode_set(**db, PermitMode::full, std::nullopt));
  }
  test::ScopedEnv log_env("FAKE_CLAUDE_LOG", log);
  test::ScopedEnv script_env("FAKE_CLAUDE_SCRIPT", dir.file("script"));
  auto engine = test::EngineProcess::start(data);
  ASSERT_TRUE(engine);
  auto info = engine->wait_ready();
  ASSERT_TRUE(info);
  test::StudioLink studio(*info);

  Json started = studio.ask("start", {{"folder", project}, {"name", "Main"}});
  ASSERT_TRUE(started.contains("ok") && started["ok"].is_number_integer()) << started.dump();
  const int64_t parent = started["ok"];
  auto db = db_open(data + "/tollivane.db");
  ASSERT_TRUE(db);
  // A first turn names the session; the second runs the command.
  Json hello = studio.ask("prompt", {{"run", parent}, {"prompt_id", "hello-1"}, {"text", "say-hello"}});
  ASSERT_TRUE(hello.contains("ok")) << hello.dump();
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto r = run_get(**db, parent);
        return r && *r && (*r)->native_id == "p1" && (*r)->state == "ready";
      },
      30s));
  Json sent = studio.ask("prompt", {{"run", parent}, {"prompt_id", "go-1"}, {"text", "parent-go: fix the login"}});
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();

  ASSERT_TRUE(test::wait_until([&] { return test::file_text(log + "/shell.txt").find("exit ") != std::string::npos; },
                               30s));
  const std::string shell = test::file_text(log + "/shell.txt");
  EXPECT_TRUE(shell.starts_with("Opened helper 1: the session \"Fix login\" (claude). The brief "
                                "arrived whole: 44 characters"))
      << shell;
  EXPECT_NE(shell.find("exit 0"), std::string::npos) << shell;

  auto row = helper_get(**db, 1);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->parent_run, parent);
  ASSERT_TRUE((*row)->child_run);
  auto prompts = prompts_of_run(**db, *(*row)->child_run);
  ASSERT_TRUE(prompts && !prompts->empty());
  EXPECT_EQ((*prompts)[0].text, test::file_text(test::source_dir() + "/engine/helper_sessions/testdata/brief_prompt.txt"));

  // The helper ended after its turn: the watch hands its answer to the parent.
  std::string answer;
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto p = prompts_of_run(**db, parent);
        if (p)
          for (const auto& q : *p)
            if (q.text.starts_with("[Tollivane] Answer of helper 1")) answer = q.text;
        return !answer.empty();
      },
      30s));
  EXPECT_EQ(answer,
            "[Tollivane] Answer of helper 1, the session \"Fix login\".\n\nYour helper 1 is done for now: its turn "
            "ended by itself. What the studio itself saw of its work: no call of a tool at all, so it changed no file "
            "and ran no command. Check its answer under the line below against your brief before you rely on it. "
            "`tollivane-helper tell 1 \"<file>\"` sends it more words.\n\n-----\n\nThe form keeps it now.");
  auto done = helper_get(**db, 1);
  ASSERT_TRUE(done && *done);
  EXPECT_FALSE((*done)->waiting);
  EXPECT_FALSE((*done)->kept);
  EXPECT_EQ((*done)->state, "finished");
}

}  // namespace
}  // namespace tv
