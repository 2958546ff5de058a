// The background duties: one process per data folder, the fixed order of their threads,
// the named empty slots of areas not built yet, and the release of the lock.
#include "engine/host/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/store/db.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

EngineContext context_in(const std::string& data) {
  EngineContext ctx;
  ctx.data = data;
  return ctx;
}

// A starter that starts nothing and remembers which slot was asked for, in order.
struct Recorder {
  std::vector<std::string> names;
  SlotStarter starter() {
    return [this](const DutySlot& slot, DutyArgs) -> Result<void> {
      names.emplace_back(slot.name);
      return {};
    };
  }
};

std::shared_ptr<DutiesHandle> start_recorded(const std::string& data, Recorder& rec) {
  auto r = duties_start(context_in(data), change_channels_new(), {}, std::nullopt, false, rec.starter());
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : nullptr;
}

// Runs `body` in a child process and gives its exit code (-1 when it did not exit).
int in_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(HostThreads, SlotsAreNamedInTheirFixedOrder) {
  std::vector<std::string> names;
  for (const auto& s : duty_slots()) names.emplace_back(s.name);
  std::vector<std::string> expected = {
      "tollivane-first-scan",         "tollivane-notices",          "tollivane-logins",
      "tollivane-limits",             "tollivane-keys",             "tollivane-voice-credit",
      "tollivane-cli-updates",        "tollivane-resources",        "tollivane-mail-read",
      "tollivane-support",            "tollivane-mail",             "tollivane-mail-outbox",
      "tollivane-mail-awaited",       "tollivane-social-answers",   "tollivane-social-jobs",
      "tollivane-social-worker",      "tollivane-site-tools",       "tollivane-stripe",
      "tollivane-paddle",             "tollivane-sales",            "tollivane-msstore",
      "tollivane-marketing-articles", "tollivane-marketing-email",  "tollivane-marketing-pages",
      "tollivane-marketing-answers",  "tollivane-marketing-ads",    "tollivane-chat",
      "tollivane-folders"};
  EXPECT_EQ(names, expected);
  // An area that is not in this build keeps its named slot with no body.
  const DutySlot* mail = duty_slot("tollivane-mail");
  ASSERT_NE(mail, nullptr);
  EXPECT_EQ(mail->body, nullptr);
  EXPECT_EQ(duty_slot("tollivane-nothing"), nullptr);
}

TEST(HostThreads, StartAsksForEverySlotInOrderAndOnlyOnceForOnceOnlyAreas) {
  test::TempDir dir;
  // Process-wide wake slots fill once per process: run in a fresh child.
  int code = in_child([&] {
    Recorder first;
    auto h = start_recorded(dir.path(), first);
    if (!h) return 10;
    std::vector<std::string> all;
    for (const auto& s : duty_slots()) all.emplace_back(s.name);
    // Every slot is asked for in the table's order: the chat loop before the folders thread.
    if (first.names != all) return 11;
    if (!area_wake_filled(AreaWake::mail) || !area_wake_filled(AreaWake::campaign)) return 12;
    if (!area_wake_filled(AreaWake::outbox)) return 13;
    if (!notice_slot_get(NoticeSlot::stripe) || !notice_slot_get(NoticeSlot::general)) return 14;
    h.reset();
    // A second set in the same process: the once-only area threads are not started again.
    Recorder second;
    auto h2 = start_recorded(dir.path(), second);
    if (!h2) return 15;
    for (const char* once : {"tollivane-mail", "tollivane-mail-read", "tollivane-support", "tollivane-mail-outbox",
                             "tollivane-marketing-email", "tollivane-social-jobs"})
      if (std::find(second.names.begin(), second.names.end(), once) != second.names.end()) return 16;
    if (std::find(second.names.begin(), second.names.end(), "tollivane-chat") == second.names.end()) return 17;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

TEST(Duties, LockIsHeldByOneProcessOnlyUntilTheHandleGoes) {
  test::TempDir dir;
  Recorder rec;
  auto held = start_recorded(dir.path(), rec);
  ASSERT_TRUE(held);
  auto try_in_child = [&] {
    return in_child([&] {
      Recorder r;
      auto got = duties_start(context_in(dir.path()), change_channels_new(), {}, std::nullopt, false, r.starter());
      if (!got) return 2;
      if (!*got) return r.names.empty() ? 3 : 4;  // not started, and nothing was asked for
      return 0;
    });
  };
  EXPECT_EQ(try_in_child(), 3);
  // A second set in the same process finds the lock taken as well.
  Recorder again;
  auto second = duties_start(context_in(dir.path()), change_channels_new(), {}, std::nullopt, false, again.starter());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, nullptr);

  held.reset();
  EXPECT_EQ(try_in_child(), 0);
}

TEST(Duties, ReleasingTheHandleStopsAndClosesWakeChannels) {
  test::TempDir dir;
  std::vector<Receiver<Wake>> wakes;
  std::shared_ptr<std::atomic<bool>> stop;
  SlotStarter keep = [&](const DutySlot& slot, DutyArgs a) -> Result<void> {
    if (slot.name == std::string_view("tollivane-limits")) stop = a.stop;
    // Only the duty threads (the table up to tollivane-resources) keep their wake sender in the handle.
    if (a.wake && duty_slot(slot.name) <= duty_slot("tollivane-resources"))
      wakes.push_back(std::move(*a.wake));
    return {};
  };
  auto h = duties_start(context_in(dir.path()), change_channels_new(), {}, std::nullopt, false, keep);
  ASSERT_TRUE(h && *h);
  ASSERT_TRUE(stop);
  EXPECT_EQ(wakes.size(), 5u);  // limits, keys, voice credit, program updates, resources
  EXPECT_FALSE(stop->load());
  for (auto& w : wakes) EXPECT_FALSE(w.closed());
  h->reset();
  EXPECT_TRUE(stop->load());
  for (auto& w : wakes) EXPECT_TRUE(w.closed());
}

TEST(Duties, AFailedDutyThreadFailsTheStartAndFreesTheLock) {
  test::TempDir dir;
  SlotStarter failing = [](const DutySlot& slot, DutyArgs) -> Result<void> {
    if (slot.name == std::string_view("tollivane-keys")) return fail("cannot start the thread ", slot.name);
    return {};
  };
  auto r = duties_start(context_in(dir.path()), change_channels_new(), {}, std::nullopt, false, failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "cannot start the thread tollivane-keys");
  Recorder rec;
  EXPECT_TRUE(start_recorded(dir.path(), rec));
}

TEST(Duties, FolderThatCannotBeMadeFails) {
  test::TempDir dir;
  test::write_file(dir.file("plain"), "x");
  Recorder rec;
  auto r = duties_start(context_in(dir.file("plain") + "/data"), change_channels_new(), {}, std::nullopt, false,
                        rec.starter());
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(rec.names.empty());
}

TEST(HostThreads, ChimeIsSilentForAnAgentComputerAndWithNoSound) {
  test::TempDir dir;
  struct Case {
    bool agent;
    bool no_sound;
    bool chime;
  } cases[] = {{false, false, true}, {true, false, false}, {false, true, false}};
  for (const auto& c : cases) {
    int code = in_child([&] {
      if (c.no_sound) setenv("TOLLIVANE_NO_SOUND", "", 1);
      else unsetenv("TOLLIVANE_NO_SOUND");
      std::optional<std::string> chime;
      SlotStarter look = [&](const DutySlot& slot, DutyArgs a) -> Result<void> {
        if (slot.name == std::string_view("tollivane-mail-awaited")) chime = a.chime;
        return {};
      };
      auto h = duties_start(context_in(dir.path()), change_channels_new(), {}, std::nullopt, c.agent, look);
      if (!h || !*h) return 2;
      if (chime.has_value() != c.chime) return 3;
      if (chime && *chime != dir.path() + "/awaited-reply.wav") return 4;
      return 0;
    });
    EXPECT_EQ(code, 0) << "agent=" << c.agent << " no_sound=" << c.no_sound;
  }
}

TEST(HostThreads, LeftoverJobsAndReviewsAreMarkedInterrupted) {
  test::TempDir dir;
  auto db = db_open(dir.file("tollivane.db"));
  ASSERT_TRUE(db) << db.error().display();
  {
    // The areas' own tables, with the columns the start-up clean-up touches.
    auto c = (*db)->lock();
    ASSERT_TRUE(c->exec(
        "CREATE TABLE IF NOT EXISTS social_jobs(id INTEGER PRIMARY KEY, state TEXT, error TEXT, finished_ms INTEGER);"
        "CREATE TABLE IF NOT EXISTS site_reviews(id INTEGER PRIMARY KEY, status TEXT, error_code TEXT, error TEXT);"
        "INSERT INTO social_jobs(state, error) VALUES('running',''),('done','');"
        "INSERT INTO site_reviews(status, error_code, error) VALUES('running','',''),('done','','');"));
  }
  EngineContext ctx = context_in(dir.path());
  ctx.db = *db;
  Recorder rec;
  auto h = duties_start(ctx, change_channels_new(), {}, std::nullopt, false, rec.starter());
  ASSERT_TRUE(h && *h);
  auto c = (*db)->lock();
  auto jobs = c->query("SELECT state, error, finished_ms IS NOT NULL FROM social_jobs ORDER BY id");
  ASSERT_TRUE(jobs);
  ASSERT_TRUE(*jobs->step());
  EXPECT_EQ(jobs->text(0), "interrupted");
  EXPECT_EQ(jobs->text(1), "the studio stopped while this was going on");
  EXPECT_EQ(jobs->int64(2), 1);
  ASSERT_TRUE(*jobs->step());
  EXPECT_EQ(jobs->text(0), "done");
  auto reviews = c->query("SELECT status, error_code, error FROM site_reviews ORDER BY id");
  ASSERT_TRUE(reviews);
  ASSERT_TRUE(*reviews->step());
  EXPECT_EQ(reviews->text(0), "failed");
  EXPECT_EQ(reviews->text(1), "interrupted");
  EXPECT_EQ(reviews->text(2), "the studio's engine stopped while this review was being made");
  ASSERT_TRUE(*reviews->step());
  EXPECT_EQ(reviews->text(0), "done");
}

TEST(HostThreads, BackgroundThreadGetsItsShortNameAndRuns) {
  std::atomic<bool> ran{false};
  std::string seen;
  std::mutex m;
  ASSERT_TRUE(background_thread_start("tollivane-marketing-answers", [&] {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard g(m);
    seen = name;
    ran = true;
  }));
  ASSERT_TRUE(test::wait_until([&] { return ran.load(); }, std::chrono::seconds(1), std::chrono::milliseconds(5)));
  std::lock_guard g(m);
  EXPECT_EQ(seen, "tollivane-marke");
}

}  // namespace
}  // namespace tv
