// Codex turns of the exec way against fake-codex, a real program that records its command
// line and standard input and prints a scripted JSON event stream: the exact arguments
// (sandbox, resume, pictures, the final "-"), the prompt on standard input and its end,
// the events in Claude Code's shapes, the thread id, a prompt sent once, the busy claim,
// the program that holds the conversation elsewhere, and a queued prompt that cannot start.
#include "engine/agents/codex/exec.h"

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/agents/codex/start.h"
#include "engine/agents/codex/state.h"
#include "engine/agents/codex/stop.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/permit/kinds.h"
#include "engine/run/live.h"
#include "engine/run/prompt.h"
#include "engine/run/queue.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/fake_codex.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using test::file_text;
using test::wait_until;
namespace fs = std::filesystem;

class CodexExec : public test::FakeCodexRuns {
 protected:
  void SetUp() override { runs_set_up(" exec "); }
};

constexpr const char* kGoodTurn = R"(eof
print {"type":"thread.started","thread_id":"th-1"}
print {"type":"turn.started"}
print {"type":"item.started","item":{"id":"c1","type":"command_execution","command":"bash -lc ls","status":"in_progress"}}
print {"type":"item.completed","item":{"id":"c1","type":"command_execution","command":"bash -lc ls","aggregated_output":"a.txt\n","exit_code":1}}
print {"type":"item.completed","item":{"id":"f1","type":"file_change","changes":[{"path":"a","kind":"add"},{"path":"b","kind":"update"}]}}
print {"type":"item.completed","item":{"id":"r1","type":"reasoning","text":"  "}}
print {"type":"surprise"}
print not json
print {"type":"item.completed","item":{"id":"m1","type":"agent_message","text":"Done."}}
print {"type":"turn.completed","usage":{"input_tokens":120,"output_tokens":7}}
)";

TEST_F(CodexExec, TurnArgumentsEventsAndResume) {
  script(kGoodTurn);
  Options options;
  options.model = " gpt-x ";
  options.effort = "high";
  options.speed = "fast";
  const int64_t id = start(options);
  ASSERT_NE(id, 0);
  EXPECT_EQ(events(id, "started_with").at(0).second, R"({"model":"gpt-x","effort":"high","speed":"priority"})");
  ASSERT_TRUE(run_send_prompt(ctx, id, "p1", "Fix it", {}));
  ASSERT_TRUE(wait_until([&] { return idle(id) && !events(id, "turn_end").empty(); }, 20s));

  const std::string sandbox(codex_sandbox_mode(permit_mode_load(*ctx.db).mode));
  EXPECT_EQ(argv(), (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check", "-c",
                                              "sandbox_mode=\"" + sandbox + "\"", "-c", "approval_policy=\"never\"",
                                              "-m", "gpt-x", "-c", "model_reasoning_effort=\"high\"", "-c",
                                              "service_tier=\"fast\"", "-"}));
  EXPECT_EQ(file_text(log + "/stdin.jsonl"), "Fix it\n");
  EXPECT_NE(file_text(log + "/events.txt").find("eof"), std::string::npos);

  const auto shaped = events(id, "prompt said tool_result thinking turn_end broken unknown");
  std::vector<std::string> kinds;
  for (const auto& e : shaped) kinds.push_back(e.first);
  EXPECT_EQ(kinds, (std::vector<std::string>{"prompt", "said", "tool_result", "said", "said", "unknown", "broken",
                                             "said", "turn_end"}));
  EXPECT_EQ(shaped[0].second,
            R"({"type":"user","uuid":"p1","message":{"role":"user","content":[{"type":"text","text":"Fix it"}]},"isReplay":true})");
  EXPECT_NE(shaped[1].second.find(R"("name":"Bash","input":{"command":"bash -lc ls"})"), std::string::npos);
  EXPECT_NE(shaped[2].second.find(R"("tool_use_id":"c1","is_error":true,"content":"a.txt\n")"), std::string::npos);
  EXPECT_NE(shaped[3].second.find(R"("id":"f1-0","name":"Edit","input":{"file_path":"a","kind":"add"})"), std::string::npos);
  EXPECT_NE(shaped[4].second.find(R"("id":"f1-1")"), std::string::npos);
  EXPECT_EQ(shaped[6].second, R"({"line":"not json"})");
  EXPECT_EQ(shaped[8].second,
            R"({"type":"result","subtype":"success","is_error":false,"result":"Done.","usage":{"input_tokens":120,"output_tokens":7},"num_turns":1})");
  EXPECT_EQ(events(id, "codex").size(), 9u);
  EXPECT_EQ(stage("p1"), "confirmed|");
  auto row = run_get(*ctx.db, id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->native_id, "th-1");
  EXPECT_EQ((*row)->mode, "exec");
  {
    auto l = live(id);
    std::lock_guard g(l->status_lock);
    EXPECT_EQ(l->weight.context_tokens, 120);
  }

  // The same prompt id again starts nothing; the next prompt resumes the thread.
  ASSERT_TRUE(run_send_prompt(ctx, id, "p1", "Fix it", {}));
  EXPECT_EQ(events(id, "turn_end").size(), 1u);
  ASSERT_TRUE(run_send_prompt(ctx, id, "p2", "More", {}));
  ASSERT_TRUE(wait_until([&] { return idle(id) && events(id, "turn_end").size() == 2; }, 20s));
  const auto args = argv();
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
            (std::vector<std::string>{"exec", "resume", "th-1", "--json"}));
}

TEST_F(CodexExec, PicturesAndFilesGoAsArgumentsAndNotes) {
  script(kGoodTurn);
  const int64_t id = start();
  {
    auto c = ctx.db->lock();
    for (auto [aid, kind, name] : {std::tuple{"a1", "image", "one.png"}, std::tuple{"a2", "file", "notes.txt"},
                                   std::tuple{"a3", "image", "two.png"}}) {
      ASSERT_TRUE(c->run("INSERT INTO attachments(id, folder, name, kind, path, sent_path, bytes, created_at) VALUES(?1,'f',?2,?3,?4,'',1,'x')",
                         aid, name, kind, "/pics/" + std::string(name)));
    }
  }
  ASSERT_TRUE(run_send_prompt(ctx, id, "p1", "Look at these", {"a1", "a2", "a3"}));
  ASSERT_TRUE(wait_until([&] { return idle(id); }, 20s));
  const auto args = argv();
  ASSERT_GE(args.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(args.end() - 5, args.end()),
            (std::vector<std::string>{"-i", "/pics/one.png", "-i", "/pics/two.png", "-"}));
  EXPECT_EQ(file_text(log + "/stdin.jsonl"),
            "Look at these\n\nAttached files, read them from these paths:\n- notes.txt: /pics/notes.txt\n");
  EXPECT_EQ(codex_text_with_files("See Attached files", {"x", "y"}), "See Attached files\n- x\n- y");
}

TEST_F(CodexExec, ConversationOpenElsewhere) {
  script("eof\nstderr 2026-12-01T10:00:00Z ERROR codex_core::codex: thread th-9 already has an active writer\nexit 1\n");
  const int64_t id = start();
  ASSERT_TRUE(run_send_prompt(ctx, id, "p1", "Go on", {}));
  ASSERT_TRUE(wait_until([&] { return idle(id) && !events(id, "turn_end").empty(); }, 20s));
  const Json end = Json::parse(events(id, "turn_end").at(0).second);
  EXPECT_EQ(end["why"], "open_elsewhere");
  EXPECT_TRUE(end["is_error"].get<bool>());
  EXPECT_EQ(end["result"].get<std::string>().rfind(std::string(kCodexOpenElsewhere) + "\n\n", 0), 0u);
  EXPECT_EQ(stage("p1"), std::string("failed|") + std::string(kCodexOpenElsewhere) +
                             " Codex said: thread th-9 already has an active writer");
}

TEST_F(CodexExec, EndWithoutTurnEnd) {
  struct Case {
    const char* script;
    const char* result;
    const char* note;
  } cases[] = {
      {"eof\nexit 3\n", "Codex ended with code 3 before the turn was over", "failed|Codex did not take the prompt"},
      {"eof\nprint {\"type\":\"error\",\"message\":\"stream lost\"}\nexit 1\n", "stream lost",
       "failed|Codex did not take the prompt"},
      {"eof\nprint {\"type\":\"turn.failed\",\"error\":{\"message\":\"\"}}\n", "", "written|"},
  };
  for (const auto& c : cases) {
    script(c.script);
    const int64_t id = start();
    ASSERT_TRUE(run_send_prompt(ctx, id, "p-" + std::to_string(id), "Go", {}));
    ASSERT_TRUE(wait_until([&] { return idle(id) && !events(id, "turn_end").empty(); }, 20s)) << c.script;
    EXPECT_EQ(Json::parse(events(id, "turn_end").at(0).second)["result"], c.result) << c.script;
    EXPECT_EQ(stage("p-" + std::to_string(id)), c.note) << c.script;
  }
}

TEST_F(CodexExec, BusyClaimAndQueuedPromptThatCannotStart) {
  script("eof\nprint {\"type\":\"thread.started\",\"thread_id\":\"th-2\"}\nsleep 60000\n");
  const int64_t id = start();
  ASSERT_TRUE(run_send_prompt(ctx, id, "p1", "Long one", {}));
  ASSERT_TRUE(wait_until([&] { return stage("p1") == "confirmed|"; }, 20s));
  // A second start while the turn runs is refused and records nothing.
  auto busy = codex_exec_turn_start(ctx, live(id), "p-busy", "No", {});
  ASSERT_FALSE(busy);
  EXPECT_EQ(run_error_text(busy.error()), "the session is busy; wait for the turn to end");
  EXPECT_EQ(stage("p-busy"), "none");
  // A prompt sent meanwhile waits in the queue.
  auto queued = queue_add_or_send(*ctx.runs, id, "q1", "Next", {});
  ASSERT_TRUE(queued);
  EXPECT_TRUE(*queued);

  // The next turn cannot start: the queued prompt goes back first, the queue pauses and
  // says why.
  {
    std::lock_guard g(ctx.runs->launch_lock);
    ctx.runs->launch.programs[1] = dir.file("no-such-codex");
  }
  ASSERT_TRUE(run_stop_live(ctx, id));
  ASSERT_TRUE(wait_until([&] { return !events(id, "queue_send_failed").empty() && idle(id); }, 20s));
  auto list = queue_list(*ctx.db, id);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().id, "q1");
  EXPECT_EQ(queue_is_paused(*ctx.db, id).value_or(false), true);
  const Json failed = Json::parse(events(id, "queue_send_failed").at(0).second);
  EXPECT_EQ(failed["prompt"], "q1");
  EXPECT_NE(failed["error"].get<std::string>().find("no-such-codex"), std::string::npos);
  EXPECT_EQ(stage("q1"), "failed|" + failed["error"].get<std::string>());
  EXPECT_EQ(events(id, "stop_asked").size(), 1u);

  // Once the program is there again, resuming the queue sends it.
  {
    std::lock_guard g(ctx.runs->launch_lock);
    ctx.runs->launch.programs[1] = std::string(TV_FAKE_CODEX);
  }
  script(kGoodTurn);
  ASSERT_TRUE(queue_resume(*ctx.runs, id));
  ASSERT_TRUE(wait_until([&] { return stage("q1") == "confirmed|" && idle(id); }, 20s));
  EXPECT_TRUE(queue_list(*ctx.db, id).value().empty());
}

TEST_F(CodexExec, EndingTheRunKillsTheTurn) {
  script("eof\nsleep 60000\n");
  const int64_t id = start();
  ASSERT_TRUE(run_send_prompt(ctx, id, "p1", "Long", {}));
  ASSERT_TRUE(wait_until([&] { return fs::exists(log + "/pid.txt") && stage("p1") == "written|"; }, 20s));
  const int pid = std::stoi(file_text(log + "/pid.txt"));
  codex_run_end(*ctx.runs, id);
  EXPECT_EQ(live(id), nullptr);
  auto row = run_get(*ctx.db, id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->state, "ended");
  EXPECT_FALSE((*row)->exit_code.has_value());
  EXPECT_EQ((*row)->error, "");
  EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }, 20s));
  // The turn's reader ends after the run: the record keeps its end and nothing is retried.
  ASSERT_TRUE(wait_until([&] { return !events(id, "turn_end").empty(); }, 20s));
  EXPECT_TRUE(wait_until([&] { return retry_pending(*ctx.runs, id) == false; }, 20s));
  EXPECT_EQ(run_get(*ctx.db, id).value()->state, "ended");
  EXPECT_TRUE(events(id, "retry_wait").empty());
}

TEST_F(CodexExec, ModelCodexUsedConfirmsOrRefutesAChange) {
  script(kGoodTurn);
  const int64_t id = start();
  const std::string folder = home + "/sessions/2026/12/17";
  fs::create_directories(folder);
  const std::string file = folder + "/rollout-2026-12-17T10-00-00-th-1.jsonl";
  auto context_line = [](const std::string& model, const std::string& effort) {
    return R"({"type":"turn_context","payload":{"model":")" + model + R"(","effort":")" + effort + "\"}}";
  };
  auto change = [&](Json asked) {
    auto l = live(id);
    std::lock_guard g(l->state->change_lock);
    l->state->change_to_confirm = std::make_pair(std::move(asked), Json{{"model", "old"}, {"effort", nullptr}});
  };
  auto turn = [&](const std::string& prompt_id) {
    ASSERT_TRUE(run_send_prompt(ctx, id, prompt_id, "Go", {}));
    ASSERT_TRUE(wait_until([&] { return idle(id) && stage(prompt_id) == "confirmed|"; }, 20s));
  };
  // Two turn contexts: the later one decides; the last line has no line feed yet.
  {
    std::ofstream out(file);
    out << context_line("gpt-a", "low") << "\n" << R"({"type":"other"})" << "\n" << context_line("GPT-B", "high")
        << "\n" << context_line("gpt-c", "low");
  }
  change(Json{{"model", "gpt-b"}, {"effort", "high"}});
  turn("p1");
  EXPECT_EQ(events(id, "model_set").at(0).second, R"({"model":"GPT-B","effort":"high","from":{"model":"old","effort":null}})");
  EXPECT_EQ(run_get(*ctx.db, id).value()->model, "GPT-B");
  // The unfinished line is read whole at the next turn's end; the effort asked was not used.
  {
    std::ofstream out(file, std::ios::app);
    out << "\n";
  }
  change(Json{{"model", "gpt-c"}, {"effort", "high"}});
  turn("p2");
  EXPECT_EQ(events(id, "model_not_taken").at(0).second,
            R"({"asked":{"model":"gpt-c","effort":"high"},"used":{"model":"gpt-c","effort":"low"}})");
  const ModelChoice now = run_effective_settings(live(id)->settings);
  EXPECT_EQ(now.model, "gpt-c");
  EXPECT_EQ(now.effort, "low");
  // Nothing new in the file: the change stays unconfirmed.
  change(Json{{"model", "gpt-d"}});
  turn("p3");
  EXPECT_EQ(events(id, "model_unconfirmed").at(0).second,
            R"({"asked":{"model":"gpt-d"},"from":{"model":"old","effort":null}})");
}

}  // namespace
}  // namespace tv
