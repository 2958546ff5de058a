// The studio program itself under Xvfb with a session bus of its own: a hidden start shows
// no window and starts the engine detached; a second start brings the window of the first;
// the page shows (a screenshot goes to the tests' output); an engine's push reaches the
// page; `update-restart` starts the program again after this one; and a run started from
// the page's composer drives the real Claude Code against the loopback model service.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "engine/link/engine_file.h"
#include "engine/store/project_keys.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/agent_programs.h"
#include "tests/support/desktop/x_display.h"
#include "tests/support/fake_engine.h"
#include "tests/support/foreign_server.h"
#include "tests/support/model_service.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

extern char** environ;

namespace tv {
namespace {

constexpr unsigned kAccent = 0xf7f6fb;  // the ground of the page's title bar (its first theme)

// A studio on a virtual display is slow to show: its waits look every 50 ms for 30 seconds.
constexpr std::chrono::milliseconds kShowLimit = std::chrono::seconds(30), kShowStep{50};

// One run of the studio program with a home and data folder of the test's own.
class StudioRun {
 public:
  /// `without_bus`: the program finds no session bus. `extra`: "NAME=value" entries that
  /// replace the test's own of that name.
  StudioRun(const test::TempDir& dir, std::vector<std::string> args, bool without_bus = false,
            const std::vector<std::string>& extra = {}) {
    auto named_in_extra = [&](const std::string& entry) {
      for (const auto& x : extra)
        if (entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0) return true;
      return false;
    };
    std::vector<std::string> env(extra);
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("HOME=", 0) == 0 || entry.rfind("XDG_", 0) == 0 || entry.rfind("TOLLIVANE_", 0) == 0) continue;
      if (named_in_extra(entry)) continue;
      if (without_bus && entry.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0) continue;
      env.push_back(entry);
    }
    env.push_back("HOME=" + dir.file("home"));
    env.push_back("XDG_DATA_HOME=" + dir.file("home/data"));
    env.push_back("XDG_CONFIG_HOME=" + dir.file("home/config"));
    env.push_back("NO_AT_BRIDGE=1");
    // An address where no bus answers (with none at all GLib would launch one for the display).
    if (without_bus) env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus");
    // Secrets stay in memory.
    if (!named_in_extra("TOLLIVANE_PROBE=")) env.push_back("TOLLIVANE_PROBE=");
    std::vector<std::string> argv{test::program_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    static int runs = 0;
    std::string log_path = dir.file("studio-" + std::to_string(++runs) + ".log");
    pid_ = fork();
    if (pid_ == 0) {
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(log >= 0 ? log : null_fd, 2);
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
  }
  ~StudioRun() {
    if (!exit_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  /// The exit code once it ended within the limit.
  std::optional<int> exit_within(std::chrono::milliseconds limit) {
    test::wait_until(
        [&] {
          int status;
          if (waitpid(pid_, &status, WNOHANG) == pid_) exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          return exit_.has_value();
        },
        limit, kShowStep);
    return exit_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_;
};

// Skips the test without a display or bus; gives the studio's data folder.
struct StudioFixture : ::testing::Test {
  test::TempDir dir;
  std::string data;
  void SetUp() override {
    auto display = test::x_display();
    if (!display) GTEST_SKIP() << display.error();
    auto bus = test::session_bus();
    if (!bus) GTEST_SKIP() << bus.error();
    data = dir.file("home/data/tollivane");
  }
  // Ends the engine the studio started (it does not end with the studio).
  void TearDown() override {
    if (auto info = engine_json_read(data); info && info->pid != static_cast<uint32_t>(getpid())) kill(info->pid, SIGTERM);
  }
  // The command line of a process, its arguments separated by blanks.
  static std::string cmdline(pid_t pid) {
    std::string raw = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : raw)
      if (c == '\0') c = ' ';
    return raw;
  }
  static std::string windows_text() {
    std::string out;
    for (const auto& w : test::x_windows())
      out += w.title + (w.mapped ? " shown " : " not shown ") + std::to_string(w.width) + "x" + std::to_string(w.height) + "\n";
    return out;
  }
  std::string shot(const std::string& name) {
    std::string path = test::test_output_dir() + "/" + name;
    EXPECT_TRUE(test::x_screenshot(path));
    return path;
  }
};

TEST_F(StudioFixture, HiddenStartThenASecondStartShowsTheWindowWithThePage) {
  StudioRun first(dir, {"--hidden"});
  // The engine is started detached with the data folder.
  std::optional<EngineInfo> engine;
  ASSERT_TRUE(test::wait_until([&] { return (engine = engine_json_read(data)).has_value(); }, kShowLimit, kShowStep));
  EXPECT_EQ(cmdline(engine->pid), test::program_path() + " --engine --data " + data + " ");
  EXPECT_EQ(test::x_windows_shown("Tollivane"), 0);
  EXPECT_EQ(test::x_pixels_of(kAccent), 0);
  // The data folder holds tokens and keys: the person's alone.
  struct stat st {};
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  StudioRun second(dir, {});
  EXPECT_EQ(second.exit_within(std::chrono::seconds(30)), 0);
  ASSERT_TRUE(test::wait_until([] { return test::x_windows_shown("Tollivane") == 1; }, kShowLimit, kShowStep));
  // The page has drawn its title bar: 1440 pixels wide and more than 20 high.
  ASSERT_TRUE(test::wait_until([] { return test::x_pixels_of(kAccent) > 1440 * 20; }, kShowLimit, kShowStep)) << shot("studio-failed.png");
  shot("studio-window.png");
  EXPECT_EQ(test::x_windows_shown("Tollivane"), 1);
  EXPECT_FALSE(first.exit_within(std::chrono::milliseconds(0)));
}

TEST_F(StudioFixture, WithoutASessionBusTheLockFileKeepsOneStudio) {
  StudioRun first(dir, {}, true);
  ASSERT_TRUE(test::wait_until([] { return test::x_windows_shown("Tollivane") == 1; }, kShowLimit, kShowStep))
      << windows_text() << test::read_file(dir.file("studio-1.log"));
  StudioRun second(dir, {}, true);
  EXPECT_EQ(second.exit_within(std::chrono::seconds(30)), 0);
  EXPECT_EQ(test::x_windows_shown("Tollivane"), 1)
      << windows_text() << test::read_file(dir.file("studio-1.log")) << test::read_file(dir.file("studio-2.log"));
  EXPECT_FALSE(first.exit_within(std::chrono::milliseconds(0)));
}

TEST_F(StudioFixture, EnginePushesReachThePageAndAnUpdateStartsTheStudioAgain) {
  // The studio links to the engine that engine.json names, which must be of this computer.
  std::string computer;
  {
    ASSERT_EQ(system(("mkdir -p '" + data + "'").c_str()), 0);
    auto db = db_open(data + "/tollivane.db");
    ASSERT_TRUE(db);
    computer = *device_id_get(**db);
  }
  // The studio dials only an engine.json whose process runs the engine's program.
  test::NamedSleeper engine_process{std::string(kEngineProgramName)};
  test::FakeEngine engine(data, computer, engine_process.pid());
  engine.answer_set("alerts_list", {{"ok", Json::array({1, 2, 3})}});
  StudioRun studio(dir, {});
  ASSERT_TRUE(engine.request_wait("alerts_list", std::chrono::seconds(30)));
  auto asked = [&] {
    size_t n = 0;
    for (const auto& r : engine.requests()) n += r.value("op", "") == "alerts_list";
    return n;
  };
  size_t before = asked();
  engine.push({{"push", "alerts-changed"}, {"data", nullptr}});
  // The page reads its lists again on the event.
  ASSERT_TRUE(test::wait_until([&] { return asked() > before; }, kShowLimit, kShowStep));
  ASSERT_TRUE(test::wait_until([] { return test::x_pixels_of(kAccent) > 1440 * 20; }, kShowLimit, kShowStep));
  shot("studio-event.png");

  engine.push({{"push", "update-restart"}});
  EXPECT_EQ(studio.exit_within(std::chrono::seconds(30)), 0);
  // The program started again, told to wait for the old studio.
  std::string wanted = test::program_path() + " --restart-after " + std::to_string(studio.pid()) + " ";
  pid_t again = 0;
  ASSERT_TRUE(test::wait_until([&] {
    DIR* proc = opendir("/proc");
    for (dirent* e; proc && (e = readdir(proc));) {
      pid_t pid = atoi(e->d_name);
      if (pid > 0 && cmdline(pid) == wanted) again = pid;
    }
    if (proc) closedir(proc);
    return again != 0;
  }, kShowLimit, kShowStep));
  kill(again, SIGKILL);
  EXPECT_TRUE(test::gone_within(static_cast<uint32_t>(again), std::chrono::seconds(10)));
}

// The page walks itself through the composer (the probe mode's `click` form) and reports
// what it shows into probe.json of the data folder.
TEST_F(StudioFixture, ARunStartedFromTheComposerShowsWhatRealClaudeCodeSaidAndTheTurnEnd) {
  TV_REQUIRE_REAL_CLAUDE();
  test::ModelService service;
  test::ForeignServer trap{""};
  constexpr const char* kSaid = "Hello from the loopback service.";
  service.push_text(kSaid);
  // Claude Code's folder in the studio's home points it at the loopback service alone.
  const std::string claude_folder = dir.file("home/.claude");
  const std::string project = dir.file("project");
  ASSERT_EQ(system(("mkdir -p '" + claude_folder + "' '" + project + "' '" + dir.file("tmp") + "' '" + data + "'").c_str()), 0);
  test::write_file(claude_folder + "/settings.json", test::claude_loopback_settings(service.base_url()).dump());
  {
    // The studio opens the project it showed last; the engine runs the pinned Claude Code.
    auto db = db_open(data + "/tollivane.db");
    ASSERT_TRUE(db);
    int64_t id = 0;
    {
      auto conn = (*db)->lock();
      auto found = project_find_by_path(*conn, project);
      ASSERT_TRUE(found);
      id = *found;
      // Added by the person, as the add-project dialog does: shown although it lies in a
      // temporary folder.
      ASSERT_TRUE(conn->run("UPDATE projects SET added=1, hidden=0, archived=0, owner_hidden=0 WHERE id=?1", id));
    }
    ASSERT_TRUE(settings_set(**db, "last_project", std::to_string(id)));
    ASSERT_TRUE(settings_set(**db, "cli.claude.path", test::real_claude_program()));
  }
  const std::vector<std::string> walk = {"[data-act=new-session]", "[data-part=session-name]=>Studio run",
                                         "[data-act=start]", "[data-part=prompt-box]=>Say hello.",
                                         "[data-act=send]"};
  std::string spin = "click|";
  for (const auto& step : walk) spin += (spin.back() == '|' ? "" : ";;") + step;
  const std::string to_trap = "http://127.0.0.1:" + std::to_string(trap.port());
  StudioRun studio(dir, {}, false,
                   {"TOLLIVANE_SPIN=" + spin, "CLAUDE_CONFIG_DIR=" + claude_folder, "TMPDIR=" + dir.file("tmp"),
                    "HTTPS_PROXY=" + to_trap, "HTTP_PROXY=" + to_trap, "https_proxy=" + to_trap,
                    "http_proxy=" + to_trap, "NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"});

  // The page's latest report: every step found its element, and the session view shows the
  // said text and the turn's end ("Worked for ...").
  Json report;
  bool shown = test::wait_until(
      [&] {
        auto parsed = json_parse(test::read_file(data + "/probe.json"));
        if (!parsed || !parsed->is_object()) return false;
        report = *parsed;
        const std::string text = report.value("text", "");
        return text.find(kSaid) != std::string::npos && text.find("Worked for") != std::string::npos;
      },
      std::chrono::seconds(90), kShowStep);
  shot("studio-claude-run.png");
  ASSERT_TRUE(shown) << report.dump(1) << test::read_file(dir.file("studio-1.log"));
  EXPECT_EQ(report["steps"], Json::array({true, true, true, true, true}));
  const std::string text = report.value("text", "");
  EXPECT_NE(text.find("Say hello."), std::string::npos) << text;
  // The words reached the model as the person's prompt.
  auto bodies = service.message_bodies();
  ASSERT_FALSE(bodies.empty());
  bool asked = false;
  for (const auto& b : bodies) asked = asked || b.find("Say hello.") != std::string::npos;
  EXPECT_TRUE(asked);
  EXPECT_EQ(trap.accepted(), 0) << "the program tried to reach another host";
}

}  // namespace
}  // namespace tv
