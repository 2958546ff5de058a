// Claude Code's stream start against fake-claude, a real program that records how it was
// started and what it read: the command line and environment, the run row, prompts sent at
// most once, the queue while busy, one interrupt for two stops, the pacing of starts and the
// end of the program with everything it started.
#include "engine/agents/claude/start.h"
#include "engine/agents/claude/live.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/run/live.h"
#include "engine/run/prompt.h"
#include "engine/run/queue.h"
#include "engine/run/start.h"
#include "engine/run/store.h"
#include "engine/store/project_keys.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/continue_start.h"
#include "tests/support/processes.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

class ClaudeStart : public ::testing::Test {
 protected:
  void SetUp() override {
    data = dir.file("data");
    project = dir.file("project");
    log = dir.file("log");
    fs::create_directories(data);
    fs::create_directories(project);
    auto opened = db_open(data + "/tollivane.db");
    ASSERT_TRUE(opened) << opened.error().display();
    ctx.data = data;
    ctx.db = *opened;
    LaunchSettings launch;
    launch.data = data;
    launch.programs[0] = program;
    launch.durations[0] = 0s;
    // The readers may announce an end after the test is over: they get a box of their own.
    ctx.runs = run_registries_new(ctx.db, launch, [box = changed](int64_t id) {
      std::lock_guard g(box->lock);
      box->ids.push_back(id);
    });
    run_prompt_sender_install(ctx);
  }
  void TearDown() override {
    // End every program this test started.
    for (int64_t id : live_run_ids(*ctx.runs))
      if (auto live = live_claude_get(*ctx.runs, id); live) (void)(*live)->job.terminate();
  }

  std::expected<int64_t, RunError> start(Options options = {}, const std::string& name = "  My session  ") {
    return claude_run_start(ctx, project, name, std::nullopt, options);
  }
  AgentRun row(int64_t id) {
    auto r = run_get(*ctx.db, id);
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : AgentRun{};
  }
  std::shared_ptr<ClaudeLive> live(int64_t id) {
    auto l = live_claude_get(*ctx.runs, id);
    EXPECT_TRUE(l);
    return l ? *l : nullptr;
  }

  test::TempDir dir;
  std::string data, project, log;
  std::string program = TV_FAKE_CLAUDE;
  EngineContext ctx;
  struct Changes {
    std::mutex lock;
    std::vector<int64_t> ids;
  };
  std::shared_ptr<Changes> changed = std::make_shared<Changes>();
  test::ScopedEnv log_env{"FAKE_CLAUDE_LOG", dir.file("log")};
  test::ScopedEnv key_env{"ANTHROPIC_API_KEY", "sk-not-for-the-agent"};
};

TEST_F(ClaudeStart, CommandLineEnvironmentAndRunRow) {
  Options options;
  options.model = " opus ";
  options.effort = "high";
  options.env = {{"CLAUDE_CONFIG_DIR", "/somewhere/else"}, {"EXTRA", "1"}};
  auto id = start(options);
  ASSERT_TRUE(id) << run_error_text(id.error());
  // The help-text run wrote the records first: wait for those of the started program, whose
  // last record is its process id (each record is renamed into place whole).
  const std::string pid = std::to_string(row(*id).pid);
  ASSERT_TRUE(test::wait_until([&] { return slurp(log + "/pid.txt") == pid && fs::exists(log + "/cwd.txt"); }));

  const std::string attachments = attachments_dir(data, project);
  Json argv = Json::parse(slurp(log + "/argv.json"));
  ASSERT_TRUE(argv.is_array());
  std::vector<std::string> args = argv.get<std::vector<std::string>>();
  // The instructions file is named by content; check it separately.
  ASSERT_GE(args.size(), 22u);
  auto file_at = std::find(args.begin(), args.end(), "--append-system-prompt-file");
  ASSERT_NE(file_at, args.end());
  const std::string instructions = *(file_at + 1);
  EXPECT_TRUE(instructions.starts_with(data + "/language/")) << instructions;
  EXPECT_TRUE(fs::is_regular_file(instructions));
  const std::vector<std::string> want = {
      "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
      "--replay-user-messages", "--include-partial-messages", "--name", "My session", "--model", "opus",
      "--effort", "high", "--permission-mode", "manual", "--append-system-prompt-file", instructions,
      "--permission-prompt-tool", "stdio", "--add-dir", attachments};
  EXPECT_EQ(args, want);
  EXPECT_TRUE(fs::is_directory(attachments));

  Json env = Json::parse(slurp(log + "/env.json"));
  EXPECT_EQ(env.value("TOLLIVANE_RUN", ""), std::to_string(*id));
  EXPECT_EQ(env.value("TOLLIVANE_TICKET", "").size(), 32u);
  EXPECT_EQ(env.value("TOLLIVANE_DATA", ""), data);
  EXPECT_TRUE(env.value("PATH", "").starts_with(data + "/bin:")) << env.value("PATH", "");
  EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY"));    // the person's key stays away
  EXPECT_FALSE(env.contains("CLAUDE_CONFIG_DIR"));    // no account folder: none at all
  EXPECT_EQ(env.value("CLAUDE_CODE_ENABLE_TODO_TOOLS", ""), "1");
  EXPECT_EQ(env.value("EXTRA", ""), "1");
  EXPECT_EQ(slurp(log + "/cwd.txt"), project);

  AgentRun r = row(*id);
  EXPECT_EQ(r.state, "ready");
  EXPECT_EQ(r.mode, "stream");
  EXPECT_EQ(r.name, "My session");
  EXPECT_EQ(r.cli_path, program);
  EXPECT_EQ(std::to_string(r.pid), slurp(log + "/pid.txt"));
  {
    std::lock_guard g(changed->lock);
    EXPECT_EQ(changed->ids.back(), *id);
  }

  auto events = run_events_page_visible(*ctx.db, *id, 0);
  ASSERT_TRUE(events);
  std::map<std::string, std::string> by_uuid;
  for (const RunEvent& e : *events) by_uuid[e.uuid.value_or("")] = e.body;
  EXPECT_EQ(by_uuid["asked-" + std::to_string(*id)], R"({"model":"opus","effort":"high"})");
  EXPECT_EQ(by_uuid["studio-added-todo-" + std::to_string(*id)],
            R"({"what":"todo_tools","variable":"CLAUDE_CODE_ENABLE_TODO_TOOLS"})");
}

TEST_F(ClaudeStart, ScopeHoldsTheAttachmentsAndTheNewestSessionsMemory) {
  {
    auto c = ctx.db->lock();
    ASSERT_TRUE(c->run("INSERT INTO projects(path, path_key, name, created_at) VALUES(?1, ?2, 'p', 'x')", project,
                       project_path_key(project)));
    for (auto [id, path, mtime] : {std::tuple{"a", "/logs/old/a.jsonl", 1}, std::tuple{"b", "/logs/new/b.jsonl", 2}})
      ASSERT_TRUE(c->run("INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key, file_mtime) "
                         "VALUES(?1, 'claude', ?1, 1, ?2, ?2, ?3)",
                         id, path, mtime));
  }
  auto id = start();
  ASSERT_TRUE(id) << run_error_text(id.error());
  auto handle = live(*id);
  ASSERT_TRUE(handle);
  const auto& extra = handle->scope.extra_folders;
  EXPECT_NE(std::find(extra.begin(), extra.end(), attachments_dir(data, project)), extra.end());
  EXPECT_NE(std::find(extra.begin(), extra.end(), "/logs/new/memory"), extra.end());
  EXPECT_EQ(std::find(extra.begin(), extra.end(), "/logs/old/memory"), extra.end());
  EXPECT_EQ(handle->scope.project_folder, project);
}

TEST_F(ClaudeStart, RefusalsLeaveNoRow) {
  test::write_file(dir.file("a-file"), "x");
  auto missing = claude_run_start(ctx, dir.file("a-file"), "n", std::nullopt, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "folder_missing");

  Options yolo;
  yolo.permission_mode = " yolo ";
  auto bad = run_start_by_provider(ctx, project, "n", yolo);
  ASSERT_FALSE(bad);
  EXPECT_EQ(json_dump(refused_to_json(bad.error())),
            R"({"code":"bad_request","reason":"a session is started in one of [\"manual\", \"plan\"], not yolo"})");

  ASSERT_TRUE(settings_set(*ctx.db, "pockets.claude.stream", "program_credit"));
  auto pocket = start();
  ASSERT_FALSE(pocket);
  EXPECT_EQ(pocket.error().code(), "pocket_changed");

  auto c = ctx.db->lock();
  auto st = c->query("SELECT count(*) FROM runs");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->int64(0), 0);
}

TEST_F(ClaudeStart, PromptsAreSentOnceQueuedWhileBusyAndOneInterruptForTwoStops) {
  auto id = start();
  ASSERT_TRUE(id) << run_error_text(id.error());
  auto handle = live(*id);
  ASSERT_TRUE(handle);

  ASSERT_TRUE(run_send_prompt(ctx, *id, "p-1", "hello", {}));
  ASSERT_TRUE(run_send_prompt(ctx, *id, "p-1", "hello", {}));  // the same id: nothing sent
  ASSERT_TRUE(test::wait_until([&] { return lines_of(log + "/stdin.jsonl").size() == 1; }));
  Json sent = Json::parse(lines_of(log + "/stdin.jsonl")[0]);
  EXPECT_EQ(sent["type"], "user");
  EXPECT_EQ(sent["uuid"], "p-1");
  EXPECT_EQ(sent["message"]["content"][0]["text"], "hello");
  EXPECT_EQ(row(*id).state, "working");

  // A turn is running: a submitted prompt waits in the queue.
  auto queued = queue_add_or_send(*ctx.runs, *id, "p-2", "next", {});
  ASSERT_TRUE(queued);
  EXPECT_TRUE(*queued);
  auto list = queue_list(*ctx.db, *id);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "p-2");

  // Two stops, one interrupt and one event.
  ASSERT_TRUE(run_stop_live(ctx, *id));
  ASSERT_TRUE(run_stop_live(ctx, *id));
  ASSERT_TRUE(test::wait_until([&] { return lines_of(log + "/stdin.jsonl").size() >= 2; }));
  std::this_thread::sleep_for(100ms);
  auto in = lines_of(log + "/stdin.jsonl");
  ASSERT_EQ(in.size(), 2u);
  Json interrupt = Json::parse(in[1]);
  EXPECT_EQ(interrupt["type"], "control_request");
  EXPECT_EQ(interrupt["request"]["subtype"], "interrupt");
  const std::string rid = interrupt["request_id"];
  EXPECT_TRUE(rid.starts_with("studio-stop-") && rid.size() == 12 + 13) << rid;
  auto events = run_events_page_visible(*ctx.db, *id, 0);
  ASSERT_TRUE(events);
  EXPECT_EQ(std::count_if(events->begin(), events->end(), [](const RunEvent& e) { return e.kind == "stop_asked"; }),
            1);

  // The turn ends (as the driver marks it): the queued prompt goes next.
  {
    std::lock_guard g(handle->lock);
    handle->turn = false;
    handle->sent.clear();
  }
  queue_send_next(*ctx.runs, *id);
  ASSERT_TRUE(test::wait_until([&] { return lines_of(log + "/stdin.jsonl").size() == 3; }));
  EXPECT_EQ(Json::parse(lines_of(log + "/stdin.jsonl")[2])["uuid"], "p-2");
}

TEST_F(ClaudeStart, PromptToARunThatIsNotLiveFailsWithItsSentence) {
  auto id = run_insert(*ctx.db, "claude", "", "old", project, "stream", program);
  ASSERT_TRUE(id);
  auto r = run_send_prompt(ctx, *id, "p-9", "hello", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "run_gone");
  auto prompts = prompts_of_run(*ctx.db, *id);
  ASSERT_TRUE(prompts && prompts->size() == 1);
  EXPECT_EQ((*prompts)[0].stage, "failed");
  EXPECT_EQ((*prompts)[0].note, run_error_text(r.error()));
  auto blank = run_send_prompt(ctx, *id, "p-10", " \n", {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().code(), "empty_prompt");
}

// When a process started, in clock ticks since the machine booted (/proc/<pid>/stat).
int64_t started_ticks(uint32_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  // Fields from the third on: state is 3, starttime is 22.
  for (int i = 3; i <= 22 && in >> field; ++i)
    if (i == 22) return std::stoll(field);
  return -1;
}

TEST_F(ClaudeStart, StartsAtOnceArePacedASecondApart) {
  {
    std::lock_guard g(ctx.runs->launch_lock);
    ctx.runs->launch.durations[0] = 1s;
  }
  ASSERT_TRUE(settings_set(*ctx.db, "prompt.suggest", "off"));  // no help-text runs in between
  std::vector<std::thread> threads;
  std::mutex lock;
  std::vector<int64_t> ticks;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] {
      auto id = start();
      std::lock_guard g(lock);
      ASSERT_TRUE(id);
      auto r = run_get(*ctx.db, *id);
      ASSERT_TRUE(r && *r);
      ticks.push_back(started_ticks(static_cast<uint32_t>((*r)->pid)));
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(ticks.size(), 3u);
  std::sort(ticks.begin(), ticks.end());
  const int64_t hz = ::sysconf(_SC_CLK_TCK);
  ASSERT_GT(ticks[0], 0);
  // Each program started about a second after the one before. The pacing itself is exact
  // (its own tests use a clock of their own); the process is made a little after the
  // pacing lets it go, later still on a busy machine, so a quarter second is allowed here.
  // Unpaced, the three would start within a few milliseconds of each other.
  EXPECT_GE(ticks[1] - ticks[0], hz - hz / 4);
  EXPECT_GE(ticks[2] - ticks[1], hz - hz / 4);
  EXPECT_GE(ticks[2] - ticks[0], 2 * hz - hz / 4);
}

TEST_F(ClaudeStart, EndingTheRunEndsTheProgramAndWhatItStarted) {
  // A program that starts a child of its own and then reads its input.
  const std::string script = dir.file("claude-with-child");
  test::write_file(script, "#!/bin/sh\nsleep 300 &\necho $! > \"$FAKE_CLAUDE_LOG/child.pid\"\necho $$ > \"$FAKE_CLAUDE_LOG/pid.txt\"\nexec cat >/dev/null\n");
  ::chmod(script.c_str(), 0755);
  fs::create_directories(log);
  {
    std::lock_guard g(ctx.runs->launch_lock);
    ctx.runs->launch.programs[0] = script;
  }
  // This program has no help text to ask for.
  ASSERT_TRUE(settings_set(*ctx.db, "prompt.suggest", "off"));
  auto id = start();
  ASSERT_TRUE(id) << run_error_text(id.error());
  ASSERT_TRUE(test::wait_until([&] {
    return slurp(log + "/child.pid").ends_with("\n") && slurp(log + "/pid.txt").ends_with("\n");
  }));
  const int program_pid = std::stoi(slurp(log + "/pid.txt"));
  const int child_pid = std::stoi(slurp(log + "/child.pid"));
  EXPECT_TRUE(test::alive(static_cast<uint32_t>(child_pid)));

  {
    auto handle = live(*id);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->job.terminate());
  }
  EXPECT_TRUE(test::gone_within(static_cast<uint32_t>(child_pid), 5s));
  // The reader sees the end: the run is recorded as ended and leaves the live table; with
  // the last holder of the handle gone, the program's exit is collected too.
  EXPECT_TRUE(test::wait_until([&] { return !live_claude_get(*ctx.runs, *id).has_value(); }));
  EXPECT_TRUE(test::wait_until([&] { return row(*id).ended_at.has_value(); }));
  EXPECT_TRUE(test::gone_within(static_cast<uint32_t>(program_pid), 5s));
}

// The queue's offers through the real sender and the real writer of the program's input:
// offers at once from many threads write the first entry once; an offer whose write is
// refused (the input closed) puts the entry back, writes nothing and is recorded.
TEST_F(ClaudeStart, QueueOffersThroughTheRealWriterSendOnceOrPutBack) {
  auto id = start();
  ASSERT_TRUE(id) << run_error_text(id.error());
  auto handle = live(*id);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(queue_insert(*ctx.db, "q-1", *id, "first", {}));
  ASSERT_TRUE(queue_insert(*ctx.db, "q-2", *id, "second", {}));
  std::vector<std::thread> offers;
  for (int i = 0; i < 8; ++i) offers.emplace_back([&] { queue_send_next(*ctx.runs, *id); });
  for (auto& t : offers) t.join();
  // A marker behind whatever the offers wrote: once it arrives, all of theirs has too.
  ASSERT_TRUE(handle->input.send("{\"type\":\"marker\"}\n"));
  ASSERT_TRUE(test::wait_until([&] {
    auto lines = lines_of(log + "/stdin.jsonl");
    return !lines.empty() && lines.back() == R"({"type":"marker"})";
  }));
  auto in = lines_of(log + "/stdin.jsonl");
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(Json::parse(in[0])["uuid"], "q-1");
  auto list = queue_list(*ctx.db, *id);
  ASSERT_TRUE(list && list->size() == 1u);
  EXPECT_EQ((*list)[0].id, "q-2");

  // The turn ends as the driver marks it, but the program's input is closed.
  {
    std::lock_guard g(handle->lock);
    handle->turn = false;
    handle->sent.clear();
  }
  handle->input.abort();
  handle->input.join();
  queue_send_next(*ctx.runs, *id);
  list = queue_list(*ctx.db, *id);
  ASSERT_TRUE(list && list->size() == 1u);
  EXPECT_EQ((*list)[0].id, "q-2");
  EXPECT_EQ(lines_of(log + "/stdin.jsonl").size(), 2u);
  auto events = run_events_page_visible(*ctx.db, *id, 0);
  ASSERT_TRUE(events);
  EXPECT_EQ(std::count_if(events->begin(), events->end(), [](const RunEvent& e) { return e.kind == "queue_send_failed"; }),
            1);
}

// A program that never ran is a failed start: refused, its row failed with the reason,
// nothing live left behind.
TEST_F(ClaudeStart, ProgramThatCannotRunIsAFailedStartNotARun) {
  struct Case {
    std::string name, content;
    mode_t mode;
    std::string reason;
  } cases[] = {
      {"not-executable", "#!/bin/sh\nexec cat\n", 0644, "the file is not executable"},
      {"no-interpreter", "#!/no/such/interpreter\n", 0755, "No such file or directory"},
      {"not-a-program", "plain words, no program\n\x01\x02", 0755, "not a kind of program the studio starts"},
  };
  ASSERT_TRUE(settings_set(*ctx.db, "prompt.suggest", "off"));
  for (const Case& c : cases) {
    const std::string path = dir.file(c.name);
    test::write_file(path, c.content);
    ::chmod(path.c_str(), c.mode);
    {
      std::lock_guard g(ctx.runs->launch_lock);
      ctx.runs->launch.programs[0] = path;
    }
    auto id = start();
    ASSERT_FALSE(id) << c.name;
    EXPECT_EQ(id.error().code(), "could_not_start") << c.name;
    EXPECT_NE(run_error_text(id.error()).find(c.reason), std::string::npos) << c.name << ": " << run_error_text(id.error());
    auto c2 = ctx.db->lock();
    auto st = c2->query("SELECT state, error, ended_at IS NOT NULL FROM runs WHERE cli_path=?1", path);
    ASSERT_TRUE(st && st->step().value_or(false)) << c.name;
    EXPECT_EQ(st->text(0), "failed") << c.name;
    EXPECT_NE(st->text(1).find(c.reason), std::string::npos) << st->text(1);
    EXPECT_EQ(st->int64(2), 1) << c.name;
  }
  EXPECT_TRUE(live_run_ids(*ctx.runs).empty());
}

// A program that runs and leaves at once did start: its run ends with the exit, never
// stays ready with nobody behind it.
TEST_F(ClaudeStart, ProgramThatExitsAtOnceEndsItsRun) {
  const std::string path = dir.file("leaves");
  test::write_file(path, "#!/bin/sh\necho 'no account here' >&2\nexit 3\n");
  ::chmod(path.c_str(), 0755);
  {
    std::lock_guard g(ctx.runs->launch_lock);
    ctx.runs->launch.programs[0] = path;
  }
  ASSERT_TRUE(settings_set(*ctx.db, "prompt.suggest", "off"));
  auto id = start();
  ASSERT_TRUE(id) << run_error_text(id.error());
  EXPECT_TRUE(test::wait_until([&] { return row(*id).ended_at.has_value(); }));
  EXPECT_TRUE(test::wait_until([&] { return !live_claude_get(*ctx.runs, *id).has_value(); }));
  AgentRun r = row(*id);
  EXPECT_NE(r.state, "ready");
  EXPECT_NE(r.state, "working");
  EXPECT_EQ(r.exit_code, std::optional<int64_t>(3));
}

using test::ContinueStart;

// The real Claude Code start, with fake-claude as the program, is told to resume the session.
TEST_F(ContinueStart, TheClaudeStartResumesTheSessionWithFakeClaude) {
  test::ScopedEnv log_env{"FAKE_CLAUDE_LOG", dir.file("log")};
  run_starter_set("claude", claude_run_start);
  const std::string key = add_session("claude", "0b6c1c39-resumed", dir.file("t/n1.jsonl"), "cli", "Resumed");
  auto id = go(key, true);
  ASSERT_TRUE(id) << text(id);
  auto run = run_get(*ctx.db, *id);
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->native_id, "0b6c1c39-resumed");
  EXPECT_EQ((*run)->cwd, project);
  // The help-text run may write the records first: wait for those of the started program.
  const std::string pid = std::to_string((*run)->pid);
  std::vector<std::string> args;
  test::wait_until(
      [&] {
        if (test::read_file(dir.file("log/pid.txt")) != pid) return false;
        auto argv = json_parse(test::read_file(dir.file("log/argv.json")));
        if (argv && argv->is_array()) args = argv->get<std::vector<std::string>>();
        return !args.empty();
      },
      3s);
  auto at = std::find(args.begin(), args.end(), "--resume");
  ASSERT_NE(at, args.end()) << Json(args).dump();
  ASSERT_NE(at + 1, args.end());
  EXPECT_EQ(*(at + 1), "0b6c1c39-resumed");
  // Now live: a second continue answers the same run.
  EXPECT_EQ(text(go(key, true)), "run " + std::to_string(*id));
}

}  // namespace
}  // namespace tv
