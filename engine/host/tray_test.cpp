// The headless engine's tray over a recording desk: labels and tooltips in both languages,
// one refresh per changed text, hiding and showing again, the two actions, and the notice
// whose click opens the studio on its session.
#include "engine/host/tray.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/host/start.h"
#include "engine/host/state.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;

// Records what the engine asked of the desktop.
class RecordingDesk : public platform::EngineDesk {
 public:
  Result<void> tray_make(const platform::EngineTraySetup& s) override {
    std::lock_guard g(lock);
    if (made) return fail("the tray exists");
    made = true;
    setup = s;
    return {};
  }
  void tray_show(const std::string& tooltip) override {
    std::lock_guard g(lock);
    calls.push_back("show:" + tooltip);
  }
  void tray_remove() override {
    std::lock_guard g(lock);
    calls.push_back("remove");
  }
  Result<void> notice_show(const platform::DesktopNotice& n) override {
    std::lock_guard g(lock);
    notices.push_back(n);
    if (refuse) return fail("no notification service");
    return {};
  }
  std::mutex lock;
  bool made = false;
  bool refuse = false;
  platform::EngineTraySetup setup;
  std::vector<std::string> calls;
  std::vector<platform::DesktopNotice> notices;
};

struct TrayHost {
  test::TempDir dir;
  std::shared_ptr<HostState> host = std::make_shared<HostState>();
  std::shared_ptr<RecordingDesk> desk = std::make_shared<RecordingDesk>();
  TrayHost() {
    auto db = db_open(dir.file("tollivane.db"));
    if (!db) throw std::runtime_error(db.error().display());
    host->db = *db;
  }
};

bool file_appears(const std::string& path) {
  return test::wait_until([&] { return std::filesystem::exists(path); });
}

// A stand-in studio program that leaves a mark when it starts.
std::string marking_program(const test::TempDir& dir) {
  std::string program = dir.file("studio");
  test::write_file(program, "#!/bin/sh\necho started > '" + dir.file("started") + "'\n");
  ::chmod(program.c_str(), 0700);
  return program;
}

TEST(EngineTray, LabelsAndTooltipFollowTheStudioLanguage) {
  struct Case {
    const char* lang;
    const char* open;
    const char* stop;
    const char* tooltip;
  } cases[] = {
      {"ja", "Tollivane を開く", "すべてのセッションを停止",
       "Tollivane はバックグラウンドで動作中: 作業中2件、要対応1件"},
      {"en", "Open Tollivane", "Stop every session", "Tollivane in the background: 2 working, 1 waiting for you"},
      {"fa", "Open Tollivane", "Stop every session", "Tollivane in the background: 2 working, 1 waiting for you"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    TrayHost t;
    ASSERT_TRUE(settings_set(*t.host->db, "lang", std::string(" ") + c.lang + "\n"));
    auto tray = engine_tray_start(*t.host, "/nonexistent/studio", t.desk);
    ASSERT_TRUE(tray);
    EXPECT_EQ(t.desk->setup.first_label, c.open);
    EXPECT_EQ(t.desk->setup.second_label, c.stop);
    EXPECT_TRUE(t.desk->calls.empty()) << "the icon waits for its first title";
    engine_tray_title(tray, true, {2, 1});
    EXPECT_EQ(t.desk->calls, (std::vector<std::string>{std::string("show:") + c.tooltip}));
  }
}

TEST(EngineTray, RefreshesOnlyOnChangeAndShowsAgainAfterHiding) {
  TrayHost t;
  auto tray = engine_tray_start(*t.host, "/nonexistent/studio", t.desk);
  ASSERT_TRUE(tray);
  engine_tray_remove(tray);  // hidden already: nothing
  engine_tray_title(tray, true, {1, 0});
  engine_tray_title(tray, true, {1, 0});
  engine_tray_title(tray, true, {2, 0});
  engine_tray_title(tray, false, {});
  engine_tray_title(tray, false, {});
  engine_tray_title(tray, true, {2, 0});
  engine_tray_remove(tray);
  EXPECT_EQ(t.desk->calls, (std::vector<std::string>{"show:Tollivane in the background: 1 working, 0 waiting for you",
                                                     "show:Tollivane in the background: 2 working, 0 waiting for you",
                                                     "remove",
                                                     "show:Tollivane in the background: 2 working, 0 waiting for you",
                                                     "remove"}));
}

TEST(EngineTray, WithoutATrayNothingHappens) {
  TrayHost t;
  ASSERT_TRUE(engine_tray_start(*t.host, "/nonexistent/studio", t.desk));
  // The desk makes one tray: a second start gets none, and so does a start without a desk.
  EXPECT_FALSE(engine_tray_start(*t.host, "/nonexistent/studio", t.desk));
  EXPECT_FALSE(engine_tray_start(*t.host, "/nonexistent/studio", nullptr));
  std::optional<TrayHandle> none;
  engine_tray_title(none, true, {1, 1});
  engine_tray_remove(none);
  EXPECT_TRUE(t.desk->calls.empty());
}

TEST(EngineTray, StopSetsTheHostFlagAndOpenStartsTheStudio) {
  TrayHost t;
  std::string program = marking_program(t.dir);
  ASSERT_TRUE(engine_tray_start(*t.host, program, t.desk));
  EXPECT_FALSE(t.host->stop.load());
  t.desk->setup.second();
  EXPECT_TRUE(t.host->stop.load());
  EXPECT_FALSE(std::filesystem::exists(t.dir.file("started")));
  t.desk->setup.first();
  EXPECT_TRUE(file_appears(t.dir.file("started")));
  // A studio program that cannot start is ignored.
  TrayHost other;
  ASSERT_TRUE(engine_tray_start(*other.host, other.dir.file("missing"), other.desk));
  other.desk->setup.first();
}

TEST(EngineNotice, ShowsTwoLinesAndItsClickOpensTheStudioOnTheSession) {
  TrayHost t;
  std::string program = marking_program(t.dir);
  Notice n;
  n.session_id = "claude:abc";
  n.kind = "permission";
  n.title = "A <b>&</b> title";
  n.lines = {"one", "two", "three"};
  n.quiet = true;
  engine_notice_show(*t.desk, t.host->db, program, n);
  ASSERT_EQ(t.desk->notices.size(), 1u);
  const auto& shown = t.desk->notices[0];
  EXPECT_EQ(shown.title, n.title);
  EXPECT_EQ(shown.lines, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(shown.attribution, device_name_get(*t.host->db));
  EXPECT_TRUE(shown.quiet);
  ASSERT_TRUE(shown.clicked);
  shown.clicked();
  EXPECT_EQ(settings_get(*t.host->db, "open.session").value(), std::optional<std::string>("claude:abc"));
  EXPECT_TRUE(file_appears(t.dir.file("started")));
}

TEST(EngineNotice, ANoticeTheDesktopRefusesIsRecorded) {
  TrayHost t;
  t.desk->refuse = true;
  Notice n;
  n.session_id = "codex:1";
  n.kind = "finished";
  n.title = "Done";
  engine_notice_show(*t.desk, t.host->db, "/nonexistent/studio", n);
  auto conn = t.host->db->lock();
  auto st = conn->query("SELECT body FROM app_events WHERE kind='notice'");
  ASSERT_TRUE(st);
  auto row = st->step();
  ASSERT_TRUE(row && *row) << "no app event";
  auto json = Json::parse(st->text(0));
  EXPECT_EQ(json, Json::parse(R"({"kind":"finished","session":"codex:1","error":"no notification service","alone":true})"));
}

// The whole engine: its start-up makes the tray, and "stop every session" ends it.
TEST(EngineTrayStart, StopEverySessionStopsTheEngine) {
  test::TempDir dir;
  auto desk = std::make_shared<RecordingDesk>();
  EngineStart start;
  start.data = dir.file("data");
  start.desk = desk;
  start.program_path = "/nonexistent/studio";
  start.local_only = true;
  start.alone_stop_after = 600s;  // it must not stop by itself
  auto ended = std::async(std::launch::async, [start] { return host_start(start); });
  test::wait_until(
      [&] {
        if (ended.wait_for(0s) == std::future_status::ready) return true;
        std::lock_guard g(desk->lock);
        return desk->made;
      },
      20s);
  {
    std::lock_guard g(desk->lock);
    ASSERT_TRUE(desk->made) << "no tray was made";
    EXPECT_EQ(desk->setup.second_label, "Stop every session");
  }
  desk->setup.second();
  ASSERT_EQ(ended.wait_for(20s), std::future_status::ready) << "the engine did not stop";
  auto end = ended.get();
  ASSERT_TRUE(end) << end.error().display();
  EXPECT_EQ(*end, HostStartEnd::stopped);
}

}  // namespace
}  // namespace tv
