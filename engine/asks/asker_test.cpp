#include "engine/asks/asker.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engine/asks/choice.h"
#include "engine/store/db.h"
#include "tests/support/scoped_env.h"
#include "tests/support/script_agent.h"
#include "tests/support/temp_db.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using test::ScriptAgent;

std::string claude_result(const std::string& text, bool error = false) {
  Json j{{"type", "result"}, {"subtype", error ? "error" : "success"}, {"is_error", error}, {"result", text}};
  return json_dump(j);
}

class AskLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
    ASSERT_TRUE(settings_set(*db_, "cli.claude.path", claude_.program()));
    ASSERT_TRUE(settings_set(*db_, "cli.codex.path", dir_.file("codex")));
    test::write_file(dir_.file("codex"), "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(dir_.file("codex"), std::filesystem::perms::owner_all);
    claude_.input(ScriptAgent::Input::line);
  }

  /// A Claude asker whose sign-in is known to be ready.
  Asker claude_asker(std::vector<std::string> models) {
    auto asker = agent_ask_chosen(*db_, dir_.path(), Choice{"claude", 0}, std::move(models), "", "read");
    EXPECT_TRUE(asker);
    asker->cache = &cache_;
    cache_.store(signin_cache_key(asker->program, "claude", std::nullopt), std::nullopt);
    return *asker;
  }

  test::TempDb dir_;
  // No agent program of this computer is found by accident.
  test::ScopedEnv path_{"PATH", dir_.file("empty-path")};
  test::ScopedEnv home_{"HOME", dir_.file("home")};
  std::shared_ptr<Db> db_;
  ScriptAgent claude_{dir_.path(), "claude"};
  SigninCache cache_;
};

TEST_F(AskLayer, NoModelsIsAFailedWait) {
  Asker asker = claude_asker({});
  AskStop stop;
  auto answer = agent_ask_once(asker, "sys", "q", std::nullopt, std::nullopt, 10s, stop);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "Claude: the chosen subscription could not answer (no model was named). The work waits; no other account is used.");
  auto problem = asker_latest_problem(asker);
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->code, "failed");
  EXPECT_EQ(problem->reason, "no model was named");
  EXPECT_EQ(problem->choice, (Choice{"claude", 0}));
  EXPECT_EQ(claude_.runs(), 0);
  EXPECT_EQ(asker_model_label(asker), "");
}

TEST_F(AskLayer, FailedFirstWayGoesOnToTheSecond) {
  claude_.out_for("bad-model", {claude_result("model not found", true)});
  claude_.out({claude_result("Fine.")});
  Asker asker = claude_asker({"bad-model", "good-model"});
  EXPECT_EQ(asker_model_label(asker), "bad-model");
  asker.latest_problem_set(problem_new("limit", "old", asker.choice, asker.label));
  auto answer = agent_ask_recorded(asker, "sys", "q", std::nullopt);
  ASSERT_TRUE(answer) << answer.error().reason;
  EXPECT_EQ(answer->first, "Fine.");
  EXPECT_EQ(answer->second, "good-model");
  EXPECT_EQ(claude_.runs(), 2);
  EXPECT_FALSE(asker_latest_problem(asker));
  EXPECT_EQ(asker.scratch, dir_.file("asks/read"));
}

TEST_F(AskLayer, LimitOnTheFirstWayEndsTheAsk) {
  claude_.out({claude_result("You've hit your limit", true)});
  Asker asker = claude_asker({"a", "b"});
  auto answer = agent_ask_recorded(asker, "sys", "q", std::nullopt);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, "limit");
  EXPECT_EQ(answer.error().reason, "You've hit your limit");
  EXPECT_EQ(answer.error().label, "Claude");
  EXPECT_EQ(claude_.runs(), 1);
}

TEST_F(AskLayer, SignedOutWordsDropTheCachedSignIn) {
  claude_.out({claude_result("Invalid API key · Please run /login", true)});
  Asker asker = claude_asker({"a"});
  AskStop stop;
  auto answer = agent_ask_once(asker, "sys", "q", std::nullopt, std::nullopt, 10s, stop);
  ASSERT_FALSE(answer);
  EXPECT_EQ(asker_latest_problem(asker)->code, "signed_out");
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(AskLayer, SignInProblemBeforeTheAsk) {
  Asker asker = claude_asker({"a"});
  cache_.store(signin_cache_key(asker.program, "claude", std::nullopt), SignInProblem{"on_key", "signed in with console"});
  auto prepared = agent_cli_prepare(asker);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->code, "on_key");
  EXPECT_FALSE(asker_latest_problem(asker));
  AskStop stop;
  auto answer = agent_ask_once(asker, "sys", "q", std::nullopt, std::nullopt, 10s, stop);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "Claude: the chosen account is signed in with a key, not a subscription (signed in with console). The work "
            "waits; no other account is used.");
  EXPECT_EQ(claude_.runs(), 0);
}

TEST_F(AskLayer, GoneAccountAndMissingProgram) {
  auto gone = agent_ask_chosen(*db_, dir_.path(), Choice{"codex", 99}, {"m"}, "", "read");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "gone");
  EXPECT_EQ(gone.error().label, "Codex");
  EXPECT_EQ(choice_problem_text(gone.error()),
            "Codex: the chosen account is no longer known to the studio. The work waits; no other account is used.");

  ASSERT_TRUE(settings_set(*db_, "cli.claude.path", dir_.file("no-claude")));
  auto missing = agent_ask_chosen(*db_, dir_.path(), Choice{"claude", 0}, {"m"}, "", "read");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "cli_missing");
  EXPECT_EQ(missing.error().reason, "Claude Code was not found on this computer");
  EXPECT_EQ(missing.error().label, "Claude");
  EXPECT_EQ(choice_problem_text(missing.error()),
            "Claude: the chosen CLI is not on this computer (Claude Code was not found on this computer). The work waits; "
            "no other account is used.");
}

TEST_F(AskLayer, ChooseForTaskAndScratchFolders) {
  {
    auto c = db_->lock();
    ASSERT_TRUE(c->run("INSERT INTO accounts(id, name, folder, folder_key, created_at, provider) "
                       "VALUES(3, 'Work', '/acc/3', '/acc/3', 'now', 'grok')"));
  }
  ASSERT_TRUE(settings_set(*db_, "cli.grok.path", dir_.file("codex")));
  ASSERT_TRUE(settings_set(*db_, "mail.reader.choice::1", "grok:3"));
  auto asker = agent_choose_for_task(*db_, dir_.path(), "", 1, "read");
  ASSERT_TRUE(asker);
  EXPECT_EQ(asker->label, "Grok \u00B7 Work");
  EXPECT_EQ(asker->scratch, dir_.file("asks/read/tollivane-asks"));
  EXPECT_EQ(asker->account_folder, "/acc/3");
  ASSERT_EQ(asker->ways.size(), 1u);
  EXPECT_EQ(asker_model_label(*asker), "grok:grok-4.7");
  EXPECT_EQ(asker->time_limit, 240s);
  EXPECT_FALSE(asker->web);

  auto codex = agent_ask_chosen(*db_, dir_.path(), Choice{"codex", 0}, {""}, "", "map");
  ASSERT_TRUE(codex);
  EXPECT_EQ(asker_model_label(*codex), "codex");
  EXPECT_EQ(codex->scratch, dir_.file("asks/map"));
}

TEST_F(AskLayer, StopDuringTheFirstOfTwoWays) {
  claude_.hang(true);
  Asker asker = claude_asker({"a", "b"});
  AskStop stop;
  auto running = std::async(std::launch::async,
                            [&] { return agent_ask_once(asker, "sys", "q", std::nullopt, std::nullopt, 30s, stop); });
  // The first way's program has started and said so, then the stop comes.
  test::wait_until([&] { return stop.running_pid() && claude_.runs() >= 1; }, 10s, 5ms);
  ASSERT_TRUE(stop.running_pid());
  stop.stop();
  auto answer = running.get();
  ASSERT_FALSE(answer);
  auto problem = asker_latest_problem(asker);
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->code, "failed");
  EXPECT_EQ(problem->reason, "stopped");
  // The second way never ran.
  EXPECT_EQ(claude_.runs(), 1);
}

TEST_F(AskLayer, AsksOfOneScratchFolderRunOneAfterTheOther) {
  // A program that notes when it starts and ends, and takes a moment in between.
  const std::string log = dir_.file("order.log");
  test::write_file(claude_.program(), "#!/bin/bash\nread -r line\necho start >> '" + log +
                                           "'\nsleep 0.3\necho end >> '" + log + "'\necho '" + claude_result("ok") +
                                           "'\n");
  Asker first = claude_asker({"a"});
  Asker second = claude_asker({"a"});
  AskStop s1, s2;
  auto a = std::async(std::launch::async,
                      [&] { return agent_ask_once(first, "sys", "q", std::nullopt, std::nullopt, 20s, s1); });
  auto b = std::async(std::launch::async,
                      [&] { return agent_ask_once(second, "sys", "q", std::nullopt, std::nullopt, 20s, s2); });
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  EXPECT_EQ(test::read_file(log), "start\nend\nstart\nend\n");
}

TEST(AskFailureKind, Table) {
  struct Row {
    AskFailure failure;
    const char* kind;
  };
  const std::vector<Row> rows = {
      {AskFailure::limit("x"), "limit"},
      {AskFailure::stopped(), "failed"},
      {AskFailure::failed("Not running on the subscription; Invalid API key"), "on_key"},
      {AskFailure::failed("You are NOT LOGGED IN"), "signed_out"},
      {AskFailure::failed("OAuth token has expired"), "signed_out"},
      {AskFailure::failed("authentication_error"), "signed_out"},
      {AskFailure::failed("not authenticated"), "signed_out"},
      {AskFailure::failed("model overloaded"), "failed"},
  };
  for (const Row& r : rows) EXPECT_EQ(ask_failure_kind(r.failure), r.kind) << r.failure.text;
}

TEST(ModelIsLight, Table) {
  EXPECT_TRUE(model_is_light("claude-haiku-4", ""));
  EXPECT_TRUE(model_is_light("gpt-5-mini", ""));
  EXPECT_TRUE(model_is_light("x", "Fast model"));
  EXPECT_TRUE(model_is_light("NANO-1", ""));
  EXPECT_FALSE(model_is_light("opus", "Opus 4"));
}

}  // namespace
}  // namespace tv
