// Claude Code in a console window, run by real tmux servers on private sockets with a
// stand-in program that records its command line and writes its session file when told:
// the command line, the run's states, the session id read from the file, the end of the
// program, the terminal window, and the failures that must not leave a run open.
#include "engine/agents/claude/window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "engine/base/files.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/run/live.h"
#include "engine/run/start.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "platform/process.h"
#include "tests/support/fake_claude_runs.h"
#include "tests/support/processes.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::string> window_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string tmux_path() {
  const char* path = std::getenv("PATH");
  return path_program_find(path ? path : "", "tmux");
}

// The stream fixture's data folder, database, project and registries, with the window
// stand-in as Claude Code and a Claude Code folder of the test's own.
class ClaudeWindow : public test::FakeClaudeRuns {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmux_path().empty()) << "tmux is needed (scripts/setup.sh installs it)";
    FakeClaudeRuns::SetUp();
    log = dir.file("log");
    home = dir.file("claude-home");
    for (const auto& f : {log, home}) fs::create_directories(f);
    std::lock_guard g(ctx.runs->launch_lock);
    ctx.runs->launch.programs[0] = std::string(TV_FAKE_CLAUDE_WINDOW);
    ctx.runs->launch.programs[3] = home;  // never the person's own Claude Code folder
    ctx.runs->launch.flag = true;         // no terminal window unless a test asks for one
  }

  void TearDown() override {
    // The stand-ins end on their own once told; the tmux servers are ended all the same.
    test::write_file(log + "/end", "");
    for (int64_t id : live_run_ids_where(*ctx.runs, [](LiveRun& r) { return r.not_driven().has_value(); })) test::wait_until([&] { return row(id).state != "window"; });
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data + "/windows", ec)) {
      auto spawned = platform::process_spawn(
          {tmux_path(), {"tmux", "-S", entry.path().string(), "kill-server"}, "/", {"PATH=/usr/bin:/bin"}});
      if (spawned) (void)spawned->watch.wait();
    }
    FakeClaudeRuns::TearDown();
  }

  Options options(const std::optional<std::string>& session_after = std::nullopt) {
    Options o;
    o.env = {{"FAKE_WINDOW_LOG", log}, {"FAKE_WINDOW_SESSION_ID", "5e55-10n"}};
    if (session_after) o.env.emplace_back("FAKE_WINDOW_SESSION_AFTER", *session_after);
    return o;
  }
  AgentRun row(int64_t id) {
    auto r = run_get(*ctx.db, id);
    return r && *r ? **r : AgentRun{};
  }
  std::vector<std::string> argv() {
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(log + "/argv"); }));
    return window_lines(test::read_file(log + "/argv"));
  }
  uint32_t program_pid() {
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(log + "/pid"); }));
    return static_cast<uint32_t>(std::stoul("0" + test::read_file(log + "/pid")));
  }

  std::string log, home;
  test::ScopedEnv key_env{"ANTHROPIC_API_KEY", "sk-not-for-the-agent"};
};

TEST_F(ClaudeWindow, NewSessionGoesReadyThenWindowAndLearnsItsSessionId) {
  std::vector<std::string> states;
  WindowStartSeams seams;
  seams.ready_write = [&](Db& db, int64_t id, uint32_t pid) {
    states.push_back(row(id).state);
    auto written = run_set_ready(db, id, pid);
    states.push_back(row(id).state);
    return written;
  };
  Options o = options("2");
  o.model = " opus ";
  auto id = claude_window_run_start(ctx, project, "  Fix login  ", std::nullopt, o, seams);
  ASSERT_TRUE(id) << run_error_text(id.error());
  states.push_back(row(*id).state);
  EXPECT_EQ(states, (std::vector<std::string>{"starting", "ready", "window"}));

  const AgentRun r = row(*id);
  EXPECT_EQ(r.mode, "window");
  EXPECT_EQ(r.native_id, "");
  EXPECT_EQ(r.pid, program_pid());  // the pane's process is the program itself
  std::vector<std::string> args = argv();
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 7),
            (std::vector<std::string>{"--name", "Fix login", "--model", "opus", "--permission-mode", "manual",
                                      "--append-system-prompt-file"}));
  EXPECT_TRUE(fs::is_regular_file(args[7])) << args[7];
  // The run's Claude Code folder is the program's, and the key stays away from it.
  EXPECT_EQ(test::read_file(log + "/env"), "CLAUDE_CONFIG_DIR=" + home + "\nANTHROPIC_API_KEY=<unset>\n");
  EXPECT_TRUE(event_body(*id, "pays"));
  EXPECT_FALSE(event_body(*id, "asked"));
  EXPECT_TRUE(live_window_get(*ctx.runs, *id));

  // The file comes about 2 seconds after the start; the id follows it within a second.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(log + "/written"); }));
  const auto written = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::wait_until([&] { return row(*id).native_id == "5e55-10n"; }));
  EXPECT_LT(std::chrono::steady_clock::now() - written, 1s);

  // Quitting the program ends the run, its record and its tmux server's socket.
  test::write_file(log + "/end", "");
  ASSERT_TRUE(test::wait_until([&] { return row(*id).state == "ended"; }));
  EXPECT_EQ(row(*id).native_id, "5e55-10n");
  EXPECT_TRUE(test::wait_until([&] { return !live_window_get(*ctx.runs, *id); }));
  EXPECT_TRUE(test::wait_until([&] { return fs::is_empty(data + "/windows"); }));
}

TEST_F(ClaudeWindow, CommandLineForContinuedAndBlankSessions) {
  struct Case {
    std::optional<std::string> resume;
    std::optional<std::string> mode;
    std::vector<std::string> head;  // the arguments before the instructions file
    std::string native_id;
  };
  const Case cases[] = {
      {" abc-123 ", " plan ", {"--resume", "abc-123", "--permission-mode", "plan"}, "abc-123"},
      {"   ", std::nullopt, {"--permission-mode", "manual"}, ""},
      {std::nullopt, "default", {"--name", "Named", "--permission-mode", "default"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resume.value_or("(none)"));
    fs::remove(log + "/argv");
    fs::remove(log + "/end");
    Options o = options();
    o.permission_mode = c.mode;
    auto id = claude_window_run_start(ctx, project, "Named", c.resume, o);
    ASSERT_TRUE(id) << run_error_text(id.error());
    std::vector<std::string> args = argv();
    ASSERT_EQ(args.size(), c.head.size() + 2);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + static_cast<long>(c.head.size())), c.head);
    EXPECT_EQ(args[c.head.size()], "--append-system-prompt-file");
    EXPECT_EQ(row(*id).native_id, c.native_id);
    test::write_file(log + "/end", "");
    ASSERT_TRUE(test::wait_until([&] { return row(*id).state == "ended"; }));
  }
}

TEST_F(ClaudeWindow, ContinuedSessionNeverReadsTheSessionsFolder) {
  auto id = claude_window_run_start(ctx, project, "Named", "abc-123", options("0"));
  ASSERT_TRUE(id) << run_error_text(id.error());
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(log + "/written"); }));
  // Several looks would have passed by now; the file's other id is never taken.
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < 1s) {
    ASSERT_EQ(row(*id).native_id, "abc-123");
    std::this_thread::sleep_for(50ms);
  }
  test::write_file(log + "/end", "");
  ASSERT_TRUE(test::wait_until([&] { return row(*id).state == "ended"; }));
  EXPECT_EQ(row(*id).native_id, "abc-123");
}

TEST_F(ClaudeWindow, ClosedBeforeItsSessionFileEndsWithoutAnId) {
  auto id = claude_window_run_start(ctx, project, "Named", std::nullopt, options());
  ASSERT_TRUE(id) << run_error_text(id.error());
  const uint32_t pid = program_pid();
  // The person closes the window: the program is gone at once.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGHUP), 0);
  ASSERT_TRUE(test::wait_until([&] { return row(*id).state == "ended"; }));
  const AgentRun r = row(*id);
  EXPECT_EQ(r.native_id, "");
  EXPECT_EQ(r.error, "");
  EXPECT_FALSE(live_window_get(*ctx.runs, *id));
}

TEST_F(ClaudeWindow, EngineStopEndsTheProgramAndItsWatcherEndsTheRun) {
  uint32_t pid = 0;
  WindowStartSeams seams;
  seams.ready_write = [&](Db& db, int64_t id, uint32_t given) {
    pid = given;
    return run_set_ready(db, id, given);
  };
  auto id = claude_window_run_start(ctx, project, "Named", std::nullopt, options(), seams);
  ASSERT_TRUE(id) << run_error_text(id.error());
  live_runs_stop_all(*ctx.runs);
  EXPECT_TRUE(test::gone_within(pid, 5s));
  ASSERT_TRUE(test::wait_until([&] { return row(*id).state == "ended"; }));
  EXPECT_TRUE(test::wait_until([&] { return live_run_ids_where(*ctx.runs, [](LiveRun& r) { return r.not_driven().has_value(); }).empty(); }));
  EXPECT_TRUE(test::wait_until([&] { return fs::is_empty(data + "/windows"); }));
}

TEST_F(ClaudeWindow, TerminalWindowOpensUnlessNoWindowIsSet) {
  // A stand-in terminal on the program's PATH records what it was asked to show.
  const std::string bin = dir.file("bin");
  fs::create_directories(bin);
  test::write_file(bin + "/x-terminal-emulator",
                   "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$FAKE_WINDOW_LOG/terminal.tmp\"\n"
                   "mv \"$FAKE_WINDOW_LOG/terminal.tmp\" \"$FAKE_WINDOW_LOG/terminal\"\n");
  fs::permissions(bin + "/x-terminal-emulator", fs::perms::owner_all);
  const char* path = std::getenv("PATH");

  for (bool no_window : {true, false}) {
    SCOPED_TRACE(no_window ? "no window" : "window");
    {
      std::lock_guard g(ctx.runs->launch_lock);
      ctx.runs->launch.flag = no_window;
    }
    fs::remove(log + "/end");
    fs::remove(log + "/pid");
    Options o = options();
    o.env.emplace_back("PATH", bin + ":" + std::string(path ? path : ""));
    auto id = claude_window_run_start(ctx, project, "Named", std::nullopt, o);
    ASSERT_TRUE(id) << run_error_text(id.error());
    (void)program_pid();
    std::vector<fs::path> sockets;
    for (const auto& e : fs::directory_iterator(data + "/windows")) sockets.push_back(e.path());
    ASSERT_EQ(sockets.size(), 1u);
    if (no_window) {
      // The terminal would have been started before the start answered.
      test::write_file(log + "/end", "");
      ASSERT_TRUE(test::wait_until([&] { return row(*id).state == "ended"; }));
      EXPECT_FALSE(fs::exists(log + "/terminal"));
      EXPECT_FALSE(fs::exists(log + "/terminal.tmp"));
    } else {
      ASSERT_TRUE(test::wait_until([&] { return fs::exists(log + "/terminal"); }));
      const std::string session = sockets[0].stem().string();
      EXPECT_EQ(window_lines(test::read_file(log + "/terminal")),
                (std::vector<std::string>{"-e", tmux_path(), "-S", sockets[0].string(), "attach-session", "-t",
                                          session}));
      test::write_file(log + "/end", "");
      ASSERT_TRUE(test::wait_until([&] { return row(*id).state == "ended"; }));
    }
    EXPECT_TRUE(test::wait_until([&] { return fs::is_empty(data + "/windows"); }));
  }
}

TEST_F(ClaudeWindow, ProcessIdThatCannotBeSavedFailsTheRunAndEndsTheProgram) {
  WindowStartSeams seams;
  uint32_t pid = 0;
  seams.ready_write = [&](Db&, int64_t, uint32_t given) -> Result<void> {
    pid = given;
    return std::unexpected(Error("disk full"));
  };
  auto id = claude_window_run_start(ctx, project, "Named", std::nullopt, options(), seams);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().code(), "storage");
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(test::gone_within(pid, 5s));
  // The only run of the fresh database.
  EXPECT_EQ(row(1).state, "failed");
  EXPECT_EQ(row(1).error, "could not save: disk full");
  EXPECT_TRUE(live_run_ids_where(*ctx.runs, [](LiveRun& r) { return r.not_driven().has_value(); }).empty());
}

TEST_F(ClaudeWindow, WatcherThatCannotStartFailsTheRunAndEndsTheProgram) {
  WindowStartSeams seams;
  uint32_t pid = 0;
  seams.ready_write = [&](Db& db, int64_t id, uint32_t given) {
    pid = given;
    return run_set_ready(db, id, given);
  };
  seams.thread_start = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  auto id = claude_window_run_start(ctx, project, "Named", std::nullopt, options(), seams);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().code(), "could_not_start");
  EXPECT_TRUE(run_error_text(id.error()).starts_with("could not watch the program: ")) << run_error_text(id.error());
  ASSERT_NE(pid, 0u);
  EXPECT_TRUE(test::gone_within(pid, 5s));
  EXPECT_EQ(row(1).state, "failed");
  EXPECT_EQ(row(1).error, run_error_text(id.error()));
  EXPECT_TRUE(live_run_ids_where(*ctx.runs, [](LiveRun& r) { return r.not_driven().has_value(); }).empty());
}

TEST_F(ClaudeWindow, ProgramThatCannotStartFailsTheRun) {
  const std::string plain = dir.file("claude-not-runnable");
  test::write_file(plain, "not a program");
  {
    std::lock_guard g(ctx.runs->launch_lock);
    ctx.runs->launch.programs[0] = plain;
  }
  auto id = claude_window_run_start(ctx, project, "Named", std::nullopt, options());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().code(), "could_not_start");
  EXPECT_EQ(row(1).state, "failed");
  EXPECT_EQ(row(1).error, run_error_text(id.error()));
}

TEST_F(ClaudeWindow, NewSessionThroughTheProviderStartWhenTheSettingSaysWindow) {
  claude_window_run_start_install();
  ASSERT_TRUE(settings_set(*ctx.db, "cli.claude.run", "window"));
  auto id = run_start_by_provider(ctx, project, "Named", options());
  ASSERT_TRUE(id) << run_error_text(id.error());
  EXPECT_EQ(row(*id).mode, "window");
  EXPECT_EQ(row(*id).state, "window");
  EXPECT_EQ(argv().at(0), "--name");
}

TEST(WindowSessionFile, SessionIdTable) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const std::string long_id(201, 'a');
  const Case cases[] = {
      {R"({"pid":12,"sessionId":"0b7c-11","cwd":"/p"})", "0b7c-11"},
      {R"({"sessionId":"x"})", "x"},
      {R"({"sessionId":""})", std::nullopt},
      {R"({"sessionId":12})", std::nullopt},
      {R"({"session":"x"})", std::nullopt},
      {R"(["sessionId","x"])", std::nullopt},
      {R"({"sessionId":"a\nb"})", std::nullopt},
      {R"({"sessionId":"x","sessionId":"y"})", std::nullopt},  // strict: a repeated key is refused
      {R"({"sessionId":"x")", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(window_session_id_read(c.text), c.want) << c.text;
  EXPECT_EQ(window_session_id_read(R"({"sessionId":")" + long_id + "\"}"), std::nullopt);
  EXPECT_EQ(window_session_id_read(R"({"sessionId":")" + long_id.substr(1) + "\"}"), long_id.substr(1));
}

}  // namespace
}  // namespace tv
