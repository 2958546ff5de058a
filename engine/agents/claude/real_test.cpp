// The real Claude Code (the pinned npm release) started by the run start, read by the
// driver and answered by the loopback model service: a prompt answered with text gives the
// said event and the turn's end, and a second prompt continues the same session.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/agents/claude/start.h"
#include "engine/core/context.h"
#include "engine/permit/kinds.h"
#include "engine/permit/shell/inside.h"
#include "engine/run/live.h"
#include "engine/run/prompt.h"
#include "engine/run/handoff.h"
#include "engine/run/judge.h"
#include "engine/base/refusal_text.h"
#include "engine/run/resume.h"
#include "engine/run/retry.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "platform/net.h"
#include "tests/support/live_runs.h"
#include "tests/support/agent_programs.h"
#include "tests/support/foreign_server.h"
#include "tests/support/model_service.h"
#include "tests/support/real_claude_runs.h"
#include "tests/support/studio_link.h"
#include "tests/support/temp_db.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::FolderCleanup;
using test::RealClaudeRun;
using test::events_while_waiting;
using test::outside_of_temp;

TEST_F(RealClaudeRun, APromptIsAnsweredAndASecondOneContinuesTheSession) {
  service.push_text("Hello from the loopback service.");
  service.push_text("Second answer.");
  auto run = claude_run_start(ctx, dir.file("project"), "Real run", std::nullopt, options());
  ASSERT_TRUE(run) << run_error_text(run.error());

  ASSERT_TRUE(run_send_prompt(ctx, *run, "p-1", "Say hello.", {}));
  ASSERT_TRUE(turns_ended(*run, 1)) << ::testing::PrintToString(kinds(*run));
  auto k = kinds(*run);
  EXPECT_NE(std::find(k.begin(), k.end(), "init"), k.end());
  EXPECT_NE(std::find(k.begin(), k.end(), "said"), k.end());
  auto first = run_get(*ctx.db, *run);
  ASSERT_TRUE(first && *first);
  const std::string session = (*first)->native_id;
  EXPECT_FALSE(session.empty());
  auto prompts = prompts_of_run(*ctx.db, *run);
  ASSERT_TRUE(prompts && prompts->size() == 1);
  EXPECT_EQ((*prompts)[0].stage, "confirmed");

  ASSERT_TRUE(run_send_prompt(ctx, *run, "p-2", "And again.", {}));
  ASSERT_TRUE(turns_ended(*run, 2)) << ::testing::PrintToString(kinds(*run));
  auto second = run_get(*ctx.db, *run);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->native_id, session);
  // The second request to the model carries the first exchange: the same conversation.
  auto bodies = service.message_bodies();
  ASSERT_GE(bodies.size(), 2u);
  EXPECT_NE(bodies.back().find("Hello from the loopback service."), std::string::npos);
}

// The session is asked for a handoff; the service's reply, a name line and the handoff,
// starts a second real session whose first request to the model carries the handoff.
TEST_F(RealClaudeRun, AWrittenHandoffStartsASecondSessionWithIt) {
  service.push_text("Name: Fix login bug\n\nThe goal: the login form accepts an empty password. Next: add the check.");
  service.push_text("I will add the check first.");
  RunStarter before = run_starter_set("claude", claude_run_start);
  auto run = claude_run_start(ctx, dir.file("project"), "Login work", std::nullopt, options());
  ASSERT_TRUE(run) << run_error_text(run.error());
  ASSERT_TRUE(handoff_cmd(ctx, *run, Json(nullptr)));
  std::optional<int64_t> next;
  test::wait_until(
      [&] {
        auto events = run_events_page_visible(*ctx.db, *run, 0);
        if (events)
          for (const RunEvent& e : *events)
            if (e.kind == "handoff_to") next = Json::parse(e.body)["run"].get<int64_t>();
        return next.has_value();
      },
      60s, 100ms);
  run_starter_set("claude", before);
  ASSERT_TRUE(next) << ::testing::PrintToString(kinds(*run));
  auto row = run_get(*ctx.db, *next);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->name, "Fix login bug");
  ASSERT_TRUE(turns_ended(*next, 1)) << ::testing::PrintToString(kinds(*next));
  auto bodies = service.message_bodies();
  ASSERT_GE(bodies.size(), 2u);
  EXPECT_NE(bodies.front().find("This conversation is being moved to a fresh session."), std::string::npos);
  EXPECT_NE(bodies.back().find("This session continues the session "), std::string::npos)
      << bodies.back().substr(0, 2000);
  EXPECT_NE(bodies.back().find("The goal: the login form accepts an empty password."), std::string::npos);
  EXPECT_EQ(bodies.back().find("Fix login bug"), std::string::npos);
}

// The service answers the first request with an overload, a rate limit or a server error;
// the program (told not to retry by itself) ends the turn failed, the driver's retry waits,
// and once the wait is over (the tick is run at the due time) the continue prompt gets the
// answer.
TEST_F(RealClaudeRun, APassingServiceErrorIsRetriedAfterItsWait) {
  struct Case {
    int status;
    const char* type;
    const char* message;
    const char* kind;  // how the program's failure text is sorted
  };
  // The program words a refused request ("Request rejected (429) ...") in a way no rule
  // names: it is retried on the back-off as an unknown failure (no judge is installed).
  const Case cases[] = {{529, "overloaded_error", "Overloaded", "transient"},
                        {429, "rate_limit_error", "Number of requests has exceeded your rate limit", "unknown"},
                        {500, "api_error", "Internal server error", "transient"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    service.push(test::ModelReply::error(c.status, c.type, c.message));
    service.push_text("Back on track.");
    Options o = options();
    o.env.emplace_back("CLAUDE_CODE_MAX_RETRIES", "0");
    auto run = claude_run_start(ctx, dir.file("project"), "Retried", std::nullopt, o);
    ASSERT_TRUE(run) << run_error_text(run.error());
    auto sent = run_send_prompt(ctx, *run, std::string("p-") + c.type, "Say something.", {});
    ASSERT_TRUE(sent) << refused_to_json(sent.error()).dump();
    ASSERT_TRUE(turns_ended(*run, 1)) << ::testing::PrintToString(kinds(*run));

    auto events = run_events_page_visible(*ctx.db, *run, 0);
    ASSERT_TRUE(events);
    auto wait = std::find_if(events->begin(), events->end(), [](const RunEvent& e) { return e.kind == "retry_wait"; });
    ASSERT_NE(wait, events->end()) << ::testing::PrintToString(kinds(*run));
    const Json body = *json_parse_strict(wait->body);
    EXPECT_EQ(body["kind"], c.kind) << body.dump();
    EXPECT_EQ(body["try"], 1);
    const int64_t at = body["at"].get<int64_t>();
    EXPECT_GE(at - now_secs(), 50);  // the first back-off step is a minute

    // Before its time nothing is sent; at its time the continue goes to the live run.
    EXPECT_TRUE(resume_after_limit_scan(ctx, at - 1).empty());
    EXPECT_EQ(resume_after_limit_scan(ctx, at), std::vector<int64_t>{*run});
    ASSERT_TRUE(turns_ended(*run, 2)) << ::testing::PrintToString(kinds(*run));
    EXPECT_FALSE(retry_pending(*ctx.runs, *run));
    auto k = kinds(*run);
    EXPECT_EQ(std::count(k.begin(), k.end(), "retry_wait"), 1);
    auto bodies = service.message_bodies();
    ASSERT_FALSE(bodies.empty());
    EXPECT_NE(bodies.back().find("Say something."), std::string::npos);
    EXPECT_EQ(service.pending(), 0u);
  }
}

// An error no rule knows: the judge is asked (here a stand-in ask that answers as a model
// would), its "yes" is kept for the wording and releases the retry, which then succeeds.
TEST_F(RealClaudeRun, AnUnknownServiceErrorIsJudgedThenRetried) {
  std::atomic<int> asked{0};
  retry_judge_install(*ctx.runs, retry_judge_over_ask([&](const JudgeQuestion& q) -> std::expected<JudgeReply, std::string> {
    ++asked;
    if (q.question.find("teapot") == std::string::npos) return std::unexpected("not the expected error");
    return JudgeReply{R"({"retry": true, "why": "The service had a passing fault."})", "stand-in"};
  }));
  service.push(test::ModelReply::error(418, "teapot_error", "The teapot is brewing"));
  service.push_text("Tea is ready.");
  Options o = options();
  o.env.emplace_back("CLAUDE_CODE_MAX_RETRIES", "0");
  auto run = claude_run_start(ctx, dir.file("project"), "Judged", std::nullopt, o);
  ASSERT_TRUE(run) << run_error_text(run.error());
  ASSERT_TRUE(run_send_prompt(ctx, *run, "p-judged", "Make tea.", {}));
  ASSERT_TRUE(turns_ended(*run, 1)) << ::testing::PrintToString(kinds(*run));
  std::optional<RetryState> state;
  test::wait_until(
      [&] {
        if (auto held = ctx.runs->retries.get(*run)) {
          std::lock_guard g(ctx.runs->retries.lock);
          if (!held->judging) state = *held;
        }
        return state.has_value();
      },
      60s, 100ms);
  ASSERT_TRUE(state) << ::testing::PrintToString(kinds(*run));
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(state->kind, RetryKind::transient);
  auto k = kinds(*run);
  EXPECT_NE(std::find(k.begin(), k.end(), "retry_judged"), k.end());
  EXPECT_EQ(retry_verdict_get(*ctx.db, state->text), std::optional<bool>(true));

  EXPECT_EQ(resume_after_limit_scan(ctx, state->at_s), std::vector<int64_t>{*run});
  ASSERT_TRUE(turns_ended(*run, 2)) << ::testing::PrintToString(kinds(*run));
  // The retry is let go by the turn's end, which the event of the end can precede.
  EXPECT_TRUE(test::wait_until([&] { return !retry_pending(*ctx.runs, *run); }));
}

// A file-changing command that Claude Code asks about: under the full mode the engine
// allows it by itself and the command runs; under the safe mode it waits for the person and
// nothing runs.
TEST_F(RealClaudeRun, UnderTheFullModeAToolRequestIsAllowedByTheEngine) {
  ASSERT_TRUE(permit_mode_set(*ctx.db, PermitMode::full, std::nullopt));
  service.push_tool("Bash", R"({"command":"touch made.txt","description":"Make a file"})");
  service.push_text("Made it.");
  auto run = claude_run_start(ctx, dir.file("project"), "Allowed", std::nullopt, options());
  ASSERT_TRUE(run) << run_error_text(run.error());
  ASSERT_TRUE(run_send_prompt(ctx, *run, "p-1", "Make the file.", {}));
  ASSERT_TRUE(turns_ended(*run, 1)) << ::testing::PrintToString(kinds(*run));

  EXPECT_TRUE(fs::exists(dir.file("project/made.txt")));
  auto events = run_events_page_visible(*ctx.db, *run, 0);
  ASSERT_TRUE(events);
  auto answer = std::find_if(events->begin(), events->end(), [](const RunEvent& e) { return e.kind == "auto_answer"; });
  ASSERT_NE(answer, events->end()) << ::testing::PrintToString(kinds(*run));
  const Json body = *json_parse_strict(answer->body);
  EXPECT_EQ(body["mode"], "full");
  EXPECT_EQ(body["unasked"], true);
  EXPECT_EQ(body["response"]["behavior"], "allow");
  EXPECT_EQ(body["response"]["updatedInput"]["command"], "touch made.txt");
}

TEST_F(RealClaudeRun, UnderTheSafeModeAToolRequestWaitsForThePerson) {
  ASSERT_TRUE(permit_mode_set(*ctx.db, PermitMode::safe, std::nullopt));
  service.push_tool("Bash", R"({"command":"touch made.txt","description":"Make a file"})");
  auto second = claude_run_start(ctx, dir.file("project"), "Asked", std::nullopt, options());
  ASSERT_TRUE(second) << run_error_text(second.error());
  ASSERT_TRUE(run_send_prompt(ctx, *second, "p-2", "Make the file.", {}));
  const bool waiting = test::wait_until(
      [&] {
        auto r = run_get(*ctx.db, *second);
        return r && *r && (*r)->state == "waiting_input";
      },
      60s, 100ms);
  ASSERT_TRUE(waiting) << ::testing::PrintToString(kinds(*second));
  auto k = kinds(*second);
  EXPECT_NE(std::find(k.begin(), k.end(), "ask_about"), k.end());
  EXPECT_EQ(std::find(k.begin(), k.end(), "auto_answer"), k.end());
  EXPECT_FALSE(fs::exists(dir.file("project/made.txt")));
}

// With a grant for reading outside in the session, a command that only reads outside runs
// unasked; one that reads where keys are kept waits for the person, offered only once.
TEST_F(RealClaudeRun, ASessionGrantCoversACommandThatOnlyLooks) {
  ASSERT_TRUE(permit_mode_set(*ctx.db, PermitMode::medium, std::nullopt));
  // Outside the temporary folder, which counts as inside.
  const fs::path base = outside_of_temp("looks-outside");
  FolderCleanup cleanup{base};
  fs::create_directories(base / "project");
  fs::create_directories(base / "home/.ssh");
  test::write_file((base / "notes.txt").string(), "the outside note is 5381");
  test::write_file((base / "home/.ssh/id_rsa").string(), "not a key");
  const KnownFolderOverride profile((base / "home").string());

  auto run = claude_run_start(ctx, (base / "project").string(), "Looks", std::nullopt, options());
  ASSERT_TRUE(run) << run_error_text(run.error());
  // The grant belongs to the program's session, known once the first turn began.
  service.push_text("Hello.");
  ASSERT_TRUE(run_send_prompt(ctx, *run, "p-0", "Hello.", {}));
  ASSERT_TRUE(turns_ended(*run, 1)) << ::testing::PrintToString(kinds(*run));
  const auto added = session_grant_add(*ctx.db, *run, "read_outside", "");
  ASSERT_TRUE(added && *added);
  service.push_tool("Bash", R"({"command":"cat ../notes.txt","description":"Read the note"})");
  service.push_text("Read.");
  ASSERT_TRUE(run_send_prompt(ctx, *run, "p-1", "Read the note.", {}));
  ASSERT_TRUE(turns_ended(*run, 2)) << [&] {
    std::string out;
    if (auto events = run_events_page_visible(*ctx.db, *run, 0))
      for (const RunEvent& e : *events) out += e.kind + " " + e.body + "\n";
    return out;
  }();
  EXPECT_NE(service.message_bodies().back().find("5381"), std::string::npos);
  {
    auto k = kinds(*run);
    EXPECT_EQ(std::find(k.begin(), k.end(), "ask_about"), k.end());
  }

  service.push_tool("Bash", R"({"command":"cat ~/.ssh/id_rsa","description":"Read the key"})");
  ASSERT_TRUE(run_send_prompt(ctx, *run, "p-2", "Read the key.", {}));
  std::optional<Json> asked;
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto events = run_events_page_visible(*ctx.db, *run, 0);
        if (!events) return false;
        for (const RunEvent& e : *events) {
          if (e.kind == "ask_about") asked = *json_parse_strict(e.body);
        }
        return asked.has_value();
      },
      60s))
      << [&] {
           std::string out;
           if (auto events = run_events_page_visible(*ctx.db, *run, 0))
             for (const RunEvent& e : *events) out += e.kind + " " + e.body.substr(0, 600) + "\n";
           return out;
         }();
  EXPECT_EQ((*asked)["why_single"], "secret") << asked->dump();
  EXPECT_FALSE(asked->contains("session")) << asked->dump();
  EXPECT_EQ((*asked)["unasked"], false) << asked->dump();
}

}  // namespace
}  // namespace tv
