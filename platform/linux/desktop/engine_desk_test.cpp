// The headless engine's desk on a private session bus, against stand-ins of the tray
// watcher and the notification service (tests/fake_desktop/desktop_services.py): the
// icon's labels and tooltip, one title change per changed count, "stop every session"
// setting the engine's stop flag, and a notice whose default action opens the studio on
// its session.
#include "platform/engine_desk.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/host/state.h"
#include "engine/host/tray.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "platform/process.h"
#include "tests/support/desktop/x_display.h"
#include "tests/support/line_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The stand-in desktop, asked in lines.
class FakeDesktop {
 public:
  static std::unique_ptr<FakeDesktop> start() {
    platform::SpawnRequest r;
    r.program = "/usr/bin/python3";
    r.argv = {r.program, test::source_dir() + "/tests/fake_desktop/desktop_services.py"};
    r.folder = test::source_dir();
    r.env = test::env_entries(platform::environment_pairs());
    auto program = test::LineProgram::start(r);
    if (!program) return nullptr;
    auto ready = program->next_line(10s);
    if (!ready || Json::parse(*ready).value("ready", false) != true) {
      ADD_FAILURE() << "the stand-in desktop did not start: " << program->error_text();
      return nullptr;
    }
    auto d = std::make_unique<FakeDesktop>();
    d->program = std::move(program);
    return d;
  }

  Json ask(const std::string& command) {
    if (!program->send(command)) return Json();
    auto line = program->next_line(10s);
    return line ? Json::parse(*line) : Json();
  }

  // Asks until `wanted` holds for the answer or ten seconds passed; the last answer.
  Json ask_until(const std::string& command, const std::function<bool(const Json&)>& wanted) {
    Json answer;
    test::wait_until(
        [&] {
          answer = ask(command);
          return wanted(answer);
        },
        10s, 20ms);
    return answer;
  }

  std::unique_ptr<test::LineProgram> program;
};

bool appears(const std::function<bool()>& seen) { return test::wait_until(seen); }

struct Case {
  const char* lang;
  const char* open;
  const char* stop;
  const char* tooltip_2_1;
  const char* tooltip_3_1;
};

void desk_on_the_bus(const Case& c) {
  auto display = test::x_display();
  if (!display) GTEST_SKIP() << display.error();
  auto bus = test::session_bus();
  if (!bus) GTEST_SKIP() << bus.error();
  auto fake = FakeDesktop::start();
  ASSERT_TRUE(fake);

  test::TempDir dir;
  auto db = db_open(dir.file("tollivane.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(settings_set(**db, "lang", c.lang));
  auto host = std::make_shared<HostState>();
  host->db = *db;
  std::string studio = dir.file("studio");
  test::write_file(studio, "#!/bin/sh\necho started > '" + dir.file("started") + "'\n");
  ::chmod(studio.c_str(), 0700);

  // The private bus has no accessibility bus to activate: GTK's bridge would wait for it and,
  // on a loaded machine, give up with no bus connection left for the indicator.
  ::setenv("NO_AT_BRIDGE", "1", 1);
  auto desk = platform::engine_desk_new("Tollivane");
  auto tray = engine_tray_start(*host, studio, desk);
  if (!tray) GTEST_SKIP() << "one tray per process: this test runs in a process of its own (as ctest runs it)";

  // The icon registers hidden, with both items.
  auto items = fake->ask_until("items", [](const Json& a) { return a.contains("items") && !a["items"].empty(); });
  ASSERT_EQ(items["items"].size(), 1u) << items.dump();
  EXPECT_EQ(items["items"][0]["status"], "Passive");
  EXPECT_EQ(items["items"][0]["labels"], Json::array({c.open, c.stop}));

  engine_tray_title(tray, true, {2, 1});
  items = fake->ask_until("items", [&](const Json& a) { return a["items"][0]["title"] == c.tooltip_2_1; });
  EXPECT_EQ(items["items"][0]["title"], c.tooltip_2_1);
  EXPECT_EQ(items["items"][0]["status"], "Active");

  // Unchanged counts change nothing; a changed count is one new title.
  int titles = fake->ask("titles")["titles"].get<int>();
  engine_tray_title(tray, true, {2, 1});
  engine_tray_title(tray, true, {3, 1});
  items = fake->ask_until("items", [&](const Json& a) { return a["items"][0]["title"] == c.tooltip_3_1; });
  EXPECT_EQ(items["items"][0]["title"], c.tooltip_3_1);
  EXPECT_EQ(fake->ask_until("titles", [&](const Json& a) { return a["titles"] == titles + 1; })["titles"], titles + 1);

  engine_tray_title(tray, false, {});
  items = fake->ask_until("items", [](const Json& a) { return a["items"][0]["status"] == "Passive"; });
  EXPECT_EQ(items["items"][0]["status"], "Passive");

  EXPECT_FALSE(host->stop.load());
  EXPECT_EQ(fake->ask(std::string("menu ") + c.stop)["clicked"], c.stop);
  EXPECT_TRUE(appears([&] { return host->stop.load(); })) << "stop every session sets the engine's stop flag";
  EXPECT_FALSE(std::filesystem::exists(dir.file("started")));
  EXPECT_EQ(fake->ask(std::string("menu ") + c.open)["clicked"], c.open);
  EXPECT_TRUE(appears([&] { return std::filesystem::exists(dir.file("started")); }));
  std::filesystem::remove(dir.file("started"));

  // A notice: its texts escaped for the service's markup, its default action opening the
  // studio on the session.
  Notice n;
  n.session_id = "claude:s-42";
  n.kind = "question";
  n.title = "Fix <b>&</b>";
  n.lines = {"a < b", "second", "third"};
  engine_notice_show(*desk, *db, studio, n);
  auto notices = fake->ask_until("notices", [](const Json& a) { return !a["notices"].empty(); });
  ASSERT_EQ(notices["notices"].size(), 1u);
  const Json& shown = notices["notices"][0];
  EXPECT_EQ(shown["app"], "Tollivane");
  EXPECT_EQ(shown["summary"], "Fix &lt;b&gt;&amp;&lt;/b&gt;");
  EXPECT_EQ(shown["body"], "a &lt; b\nsecond\n" + device_name_get(**db));
  ASSERT_GE(shown["actions"].size(), 2u);
  EXPECT_EQ(shown["actions"][0], "default");
  EXPECT_EQ(fake->ask("click " + std::to_string(shown["id"].get<int>()))["clicked"], shown["id"]);
  EXPECT_TRUE(appears([&] { return std::filesystem::exists(dir.file("started")); }));
  EXPECT_EQ(settings_get(**db, "open.session").value(), std::optional<std::string>("claude:s-42"));
}

TEST(EngineDeskBus, JapaneseTrayAndNotice) {
  desk_on_the_bus({"ja", "Tollivane を開く", "すべてのセッションを停止",
                   "Tollivane はバックグラウンドで動作中: 作業中2件、要対応1件",
                   "Tollivane はバックグラウンドで動作中: 作業中3件、要対応1件"});
}

TEST(EngineDeskBus, EnglishTrayAndNotice) {
  desk_on_the_bus({"en", "Open Tollivane", "Stop every session",
                   "Tollivane in the background: 2 working, 1 waiting for you",
                   "Tollivane in the background: 3 working, 1 waiting for you"});
}

// Whether a thread named "host-tray" is among the process's threads.
bool desk_thread_present() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "host-tray") return true;
  }
  return false;
}

// Registered before the desk starts, so it runs after the desk's own exit handler: by then
// the desk thread has left its loop and ended; a thread still there fails the exit with 3.
void desk_thread_gone_at_exit() {
  if (!test::wait_until([] { return !desk_thread_present(); }, 2s, 10ms)) std::_Exit(3);
}

// In a process of its own (started by the test below): makes the tray and leaves at once,
// while the desk thread may still be making it.
TEST(EngineDeskExit, MakeATrayAndLeave) {
  if (!getenv("TV_DESK_EXIT_CHILD")) GTEST_SKIP() << "run by EngineDeskExit.LeavingWhileTheTrayIsMadeEndsCleanly";
  std::atexit(desk_thread_gone_at_exit);
  auto display = test::x_display();
  if (!display) GTEST_SKIP() << display.error();
  auto bus = test::session_bus();
  if (!bus) GTEST_SKIP() << bus.error();
  test::TempDir dir;
  auto db = db_open(dir.file("tollivane.db"));
  ASSERT_TRUE(db);
  auto host = std::make_shared<HostState>();
  host->db = *db;
  ::setenv("NO_AT_BRIDGE", "1", 1);
  auto tray = engine_tray_start(*host, dir.file("studio"), platform::engine_desk_new("Tollivane"));
  if (tray) engine_tray_title(tray, true, {1, 0});
}

// The process ends while its tray may still be in the making: the exit ends the desk's
// loop before the libraries unload (a desk thread still in GTK then crashed the exit in X).
TEST(EngineDeskExit, LeavingWhileTheTrayIsMadeEndsCleanly) {
  if (getenv("TV_DESK_EXIT_CHILD")) GTEST_SKIP();
  if (auto display = test::x_display(); !display) GTEST_SKIP() << display.error();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "TV_DESK_EXIT_CHILD=1 '" + self +
                              "' --gtest_filter=EngineDeskExit.MakeATrayAndLeave >/dev/null 2>&1";
  std::vector<std::future<int>> runs;
  for (int i = 0; i < 12; ++i) runs.push_back(std::async(std::launch::async, [&] { return std::system(command.c_str()); }));
  for (auto& run : runs) {
    const int status = run.get();
    ASSERT_TRUE(WIFEXITED(status)) << "a process that made a tray ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the desk thread was still running at exit";
  }
}

}  // namespace
}  // namespace tv
