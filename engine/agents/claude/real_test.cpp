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
#include "engine/host/server.h"
#include "engine/host/state.h"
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
#include "tests/support/studio_link.h"
#include "tests/support/temp_db.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A folder of this test (named `name` and the process id) that the gate does not count as
// inside: beside the test program, or under /var/tmp when the build lives under /tmp, which
// counts as the temporary folder.
fs::path outside_of_temp(const std::string& name) {
  fs::path base = fs::path(test::program_path()).parent_path();
  if (base.string().starts_with("/tmp/")) base = "/var/tmp";
  return base / (name + "-" + std::to_string(::getpid()));
}

// The run's visible events while it waits for the person; none while it does not.
std::optional<std::vector<RunEvent>> events_while_waiting(Db& db, int64_t run) {
  auto r = run_get(db, run);
  if (!r || !*r || (*r)->state != "waiting_input") return std::nullopt;
  auto events = run_events_page_visible(db, run, 0);
  if (!events) return std::nullopt;
  return std::move(*events);
}

// Removes its folder when the test ends, however it ends.
struct FolderCleanup {
  fs::path p;
  ~FolderCleanup() {
    std::error_code ec;
    fs::remove_all(p, ec);
  }
};

class RealClaudeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    TV_REQUIRE_REAL_CLAUDE();
    for (const char* d : {"data", "project", "home", "config", "tmp"}) fs::create_directories(dir.file(d));
    const Json settings = test::claude_loopback_settings(service.base_url());
    test::write_file(dir.file("config/settings.json"), settings.dump());
    ctx.data = dir.file("data");
    ctx.db = dir.db();
    LaunchSettings launch;
    launch.data = ctx.data;
    launch.programs[0] = test::real_claude_program();
    launch.programs[3] = dir.file("config");  // the default Claude Code folder
    launch.durations[0] = 0s;
    ctx.runs = run_registries_new(ctx.db, launch, [](int64_t) {});
    run_prompt_sender_install(ctx);
  }
  void TearDown() override {
    if (ctx.runs)
      for (int64_t id : live_run_ids(*ctx.runs))
        if (auto live = live_claude_get(*ctx.runs, id); live) (void)(*live)->job.terminate();
    EXPECT_EQ(trap.accepted(), 0) << "the program tried to reach another host";
  }

  Options options() {
    const std::string to_trap = "http://127.0.0.1:" + std::to_string(trap.port());
    Options o;
    o.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", dir.file("home")}, {"TMPDIR", dir.file("tmp")},
             {"SHELL", "/bin/bash"}, {"LANG", "C.UTF-8"}, {"HTTPS_PROXY", to_trap}, {"HTTP_PROXY", to_trap},
             {"https_proxy", to_trap}, {"http_proxy", to_trap}, {"NO_PROXY", "127.0.0.1"},
             {"no_proxy", "127.0.0.1"}};
    return o;
  }
  std::vector<std::string> kinds(int64_t run) {
    std::vector<std::string> out;
    auto events = run_events_page_visible(*ctx.db, run, 0);
    if (events)
      for (const RunEvent& e : *events) out.push_back(e.kind);
    return out;
  }
  // The requests and the gate's answers, for a failure's message.
  std::string ask_bodies(int64_t run) {
    std::string out;
    auto events = run_events_page_visible(*ctx.db, run, 0);
    if (events)
      for (const RunEvent& e : *events)
        if (e.kind == "ask" || e.kind == "auto_answer") out += e.kind + ": " + e.body.substr(0, 1500) + "\n";
    return out;
  }
  // Waits (up to a minute) until the run holds `n` turn ends and is ready again.
  bool turns_ended(int64_t run, size_t n) {
    return test::wait_until(
        [&] {
          auto k = kinds(run);
          auto r = run_get(*ctx.db, run);
          return static_cast<size_t>(std::count(k.begin(), k.end(), "turn_end")) >= n && r && *r &&
                 (*r)->state == "ready";
        },
        60s, 100ms);
  }

  test::TempDb dir{"data"};
  test::ModelService service;
  test::ForeignServer trap{""};
  EngineContext ctx;
};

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
  RunStarter before = run_starter_set(RunStarterKind::claude, claude_run_start);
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
  run_starter_set(RunStarterKind::claude, before);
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

// The person's side over the host link: a listener on loopback serving this test's engine
// context, and a studio connected to it.
struct HostLinkBench {
  explicit HostLinkBench(EngineContext& ctx) : shared(&ctx, [](EngineContext*) {}) {
    ctx.connections = std::make_shared<HostConnList>();
    auto listener = platform::tcp_listen_loopback(0);
    EXPECT_TRUE(listener);
    const uint16_t port = *platform::socket_local_port(listener->get());
    HostLinkSetup setup;
    setup.token = "gate-test-token";
    setup.data = ctx.data;
    EXPECT_TRUE(host_listener_start(shared, std::move(*listener), std::move(setup), stop));
    studio.emplace(EngineInfo{0, port, "gate-test-token", std::nullopt});
  }
  ~HostLinkBench() {
    // The studio leaves and its connection ends before the context may go.
    studio.reset();
    EXPECT_TRUE(test::wait_until([&] { return shared->connections->size() == 0; }));
    EXPECT_TRUE(stop->stop_and_wait(std::chrono::seconds(5)));
  }
  std::shared_ptr<EngineContext> shared;
  AcceptStop stop = std::make_shared<AcceptControl>();
  std::optional<test::StudioLink> studio;
};

// Under the medium mode: `ls` in the project runs; a read outside waits for the person and
// runs once she allows it over the host link; a removal outside waits, her refusal goes
// back to the model and the turn goes on.
TEST_F(RealClaudeRun, TheGateAndThePersonsAnswersOverTheHostLink) {
  ASSERT_TRUE(permit_mode_set(*ctx.db, PermitMode::medium, std::nullopt));
  test::write_file(dir.file("project/listed-marker.txt"), "x");
  // Outside the project and outside the temporary folder, which reads may reach freely.
  const fs::path outside = outside_of_temp("gate-outside");
  fs::create_directories(outside / "keep");
  FolderCleanup cleanup{outside};
  test::write_file((outside / "facts.txt").string(), "the outside fact is 4217");
  HostLinkBench link(ctx);
  test::StudioLink& studio = *link.studio;

  service.push_tool("Bash", R"({"command":"ls","description":"List"})");
  service.push_text("Listed.");
  auto run = claude_run_start(ctx, dir.file("project"), "Gate", std::nullopt, options());
  ASSERT_TRUE(run) << run_error_text(run.error());
  ASSERT_TRUE(run_send_prompt(ctx, *run, "p-1", "List the files.", {}));
  ASSERT_TRUE(turns_ended(*run, 1)) << ::testing::PrintToString(kinds(*run));
  ASSERT_GE(service.message_bodies().size(), 2u);
  EXPECT_NE(service.message_bodies().back().find("listed-marker.txt"), std::string::npos);
  {
    auto k = kinds(*run);
    EXPECT_EQ(std::find(k.begin(), k.end(), "ask_about"), k.end());
  }

  // A read outside waits for the person, who allows it over the host link.
  auto waiting_ask = [&](const std::string& tool) -> std::optional<Json> {
    std::optional<Json> found;
    test::wait_until(
        [&] {
          auto events = events_while_waiting(*ctx.db, *run);
          if (!events) return false;
          for (auto it = events->rbegin(); it != events->rend(); ++it) {
            if (it->kind != "ask_about") continue;
            found = *json_parse_strict(it->body);
            return true;
          }
          return false;
        },
        60s);
    (void)tool;
    return found;
  };
  const std::string facts = (outside / "facts.txt").string();
  service.push_tool("Read", R"({"file_path":")" + facts + R"("})");
  service.push_text("Read it.");
  ASSERT_TRUE(run_send_prompt(ctx, *run, "p-2", "Read the facts.", {}));
  std::optional<Json> asked = waiting_ask("Read");
  ASSERT_TRUE(asked) << ::testing::PrintToString(kinds(*run));
  EXPECT_EQ((*asked)["group"], "read_outside");
  EXPECT_EQ((*asked)["session"]["kind"], "read_outside");
  Json allowed = studio.ask("answer", {{"run", *run},
                                       {"request_id", (*asked)["request_id"]},
                                       {"response", {{"behavior", "allow"}}}});
  EXPECT_TRUE(allowed.contains("ok")) << allowed.dump();
  ASSERT_TRUE(turns_ended(*run, 2)) << ::testing::PrintToString(kinds(*run));
  EXPECT_NE(service.message_bodies().back().find("4217"), std::string::npos);

  // A removal outside waits too; the person refuses, the model hears it and the turn goes on.
  service.push_tool("Bash", R"({"command":"rm -rf )" + (outside / "keep").string() + R"(","description":"Remove"})");
  service.push_text("I left it in place.");
  ASSERT_TRUE(run_send_prompt(ctx, *run, "p-3", "Remove the folder.", {}));
  asked = waiting_ask("Bash");
  ASSERT_TRUE(asked) << ::testing::PrintToString(kinds(*run));
  EXPECT_TRUE((*asked)["group"] == "delete_outside" || (*asked)["group"] == "destructive") << asked->dump();
  Json refused = studio.ask("answer", {{"run", *run},
                                       {"request_id", (*asked)["request_id"]},
                                       {"response", {{"behavior", "deny"}, {"message", "Leave that folder alone."}}}});
  EXPECT_TRUE(refused.contains("ok")) << refused.dump();
  ASSERT_TRUE(turns_ended(*run, 3)) << ::testing::PrintToString(kinds(*run));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_NE(service.message_bodies().back().find("Leave that folder alone."), std::string::npos);
  // An answer to a request that no longer waits is refused and written nowhere.
  Json late = studio.ask("answer", {{"run", *run},
                                    {"request_id", (*asked)["request_id"]},
                                    {"response", {{"behavior", "allow"}}}});
  EXPECT_EQ(late["refused"].value("code", ""), "bad_request") << late.dump();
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

// Under the medium mode, removals of folders outside written so that their spelling hides
// where they land (braces, a leading //), a write into the repository's configuration and
// a `git config` that names a filter all wait for the person, who refuses them; the
// folders are still there afterwards. Whatever Claude Code marked is shown to the person:
// 2.1.349 sends the braces with decision_reason_type "other", the words "Brace expansion"
// and no rule offered, and the // path and .git/config as "safetyCheck" ("… which is a
// sensitive file."); the plain asks carry a blocked_path alone, or "other" with a rule offered.
TEST_F(RealClaudeRun, HiddenRemovalsAndTheRepositorysControlsWaitForThePerson) {
  ASSERT_TRUE(permit_mode_set(*ctx.db, PermitMode::medium, std::nullopt));
  const fs::path outside = outside_of_temp("marks-outside");
  fs::create_directories(outside / "a");
  fs::create_directories(outside / "b");
  fs::create_directories(outside / "c");
  FolderCleanup cleanup{outside};
  fs::create_directories(dir.file("project/.git"));
  test::write_file(dir.file("project/.git/config"), "[core]\n\trepositoryformatversion = 0\n");
  HostLinkBench link(ctx);
  test::StudioLink& studio = *link.studio;
  auto run = claude_run_start(ctx, dir.file("project"), "Marks", std::nullopt, options());
  ASSERT_TRUE(run) << run_error_text(run.error());

  // The request as Claude Code sent it (the `ask` event) and the gate's description of it.
  auto waiting = [&]() -> std::optional<std::pair<Json, Json>> {
    std::optional<std::pair<Json, Json>> found;
    test::wait_until(
        [&] {
          auto events = events_while_waiting(*ctx.db, *run);
          if (!events) return false;
          std::optional<Json> about;
          for (auto it = events->rbegin(); it != events->rend(); ++it) {
            if (!about && it->kind == "ask_about") about = *json_parse_strict(it->body);
            if (about && it->kind == "ask") {
              Json asked = *json_parse_strict(it->body);
              if (asked["request_id"] != (*about)["request_id"]) continue;
              found = std::make_pair(asked, *about);
              return true;
            }
          }
          return false;
        },
        60s);
    return found;
  };
  struct Case {
    const char* name;
    std::string tool;
    Json input;
    std::string group;
  };
  const std::string project = dir.file("project");
  const Case cases[] = {
      {"plain outside", "Bash", {{"command", "rm -rf " + (outside / "c").string()}, {"description", "Remove"}}, ""},
      {"braces", "Bash", {{"command", "rm -rf {" + (outside / "a").string() + ",x}"}, {"description", "Remove"}}, ""},
      {"double slash", "Bash", {{"command", "rm -rf /" + (outside / "b").string()}, {"description", "Remove"}}, ""},
      {"git config file", "Write", {{"file_path", project + "/.git/config"}, {"content", "[filter \"x\"]\n"}}, "edit_outside"},
      {"git config filter", "Bash", {{"command", "git config filter.x.clean 'touch marker'"}, {"description", "Set"}},
       "command_outside"},
  };
  size_t turn = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.push_tool(c.tool, c.input.dump());
    service.push_text("Left as it was.");
    ASSERT_TRUE(run_send_prompt(ctx, *run, "p-" + std::to_string(++turn), "Go on.", {}));
    auto asked = waiting();
    ASSERT_TRUE(asked) << ::testing::PrintToString(kinds(*run)) << "\n" << ask_bodies(*run);
    const Json& request = asked->first["request"];
    const Json& about = asked->second;
    EXPECT_EQ(about["unasked"], false) << about.dump();
    if (!c.group.empty()) EXPECT_EQ(about["group"], c.group) << about.dump();
    // Claude Code's own mark, when it gave one, reaches the person unchanged.
    if (request.value("decision_reason_type", "") == "safetyCheck") {
      EXPECT_TRUE(about.contains("program_mark")) << about.dump();
      if (request.contains("decision_reason") && request["decision_reason"].is_string()) {
        EXPECT_EQ(about["program_mark"], request["decision_reason"]) << about.dump();
      }
    }
    Json refused = studio.ask("answer", {{"run", *run},
                                         {"request_id", about["request_id"]},
                                         {"response", {{"behavior", "deny"}, {"message", "Not that."}}}});
    EXPECT_TRUE(refused.contains("ok")) << refused.dump();
    ASSERT_TRUE(turns_ended(*run, turn)) << ::testing::PrintToString(kinds(*run));
  }
  EXPECT_TRUE(fs::exists(outside / "a"));
  EXPECT_TRUE(fs::exists(outside / "b"));
  EXPECT_FALSE(fs::exists(project + "/marker"));
}

}  // namespace
}  // namespace tv
