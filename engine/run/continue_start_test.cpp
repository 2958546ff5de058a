// Continuing a stored session: the refusals in their order, the live run that answers
// first, the account whose folder holds the session file, the checks that `take_over`
// skips, the starter chosen and what it is given.
#include "engine/run/continue_start.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/base/clock.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/run/live.h"
#include "engine/run/store.h"
#include "engine/sessions/account_folders.h"
#include "engine/store/project_keys.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/continue_start.h"
#include "tests/support/live_runs.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using test::ContinueStart;
using test::written_ago;

TEST_F(ContinueStart, UnknownSessionsAndBadModesAreRefusedBeforeAnythingStarts) {
  EXPECT_EQ(text(go("claude:nope")), "session not found: claude:nope");
  EXPECT_EQ(text(go("")), "session not found: ");
  const std::string key = add_session("claude", "n1", dir.file("t/n1.jsonl"));
  Options o;
  o.permission_mode = "yolo";
  auto r = go(key, true, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RefusedKind::bad_request);
  EXPECT_TRUE(calls.empty());
}

TEST_F(ContinueStart, TheStarterGetsTheFolderTitleSessionAndTheAccountOfTheFile) {
  // Titles: the person's own first, else the program's.
  const std::string a = add_session("claude", "n-a", dir.file("t/a.jsonl"), "cli", "My title");
  const std::string b = add_session("claude", "n-b", dir.file("t/b.jsonl"), "cli", "");
  Options o;
  o.model = "opus";
  o.account = 7;  // replaced: the file lies in no account's folder
  ASSERT_EQ(text(go(a, true, o)), "run 100");
  ASSERT_EQ(text(go(b, true)), "run 100");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, "claude");
  EXPECT_EQ(calls[0].folder, project);
  EXPECT_EQ(calls[0].name, "My title");
  EXPECT_EQ(calls[0].resume, "n-a");
  EXPECT_EQ(calls[0].options.model, "opus");
  EXPECT_EQ(calls[0].options.account, 0);
  EXPECT_EQ(calls[1].name, "Native title");
  EXPECT_EQ(calls[1].resume, "n-b");
}

TEST_F(ContinueStart, ASessionFileInsideAnAccountFolderContinuesUnderThatAccount) {
  {
    auto c = ctx.db->lock();
    for (const char* name : {"acc", "acc2"})
      ASSERT_TRUE(c->run("INSERT INTO accounts(name, folder, folder_key, created_at) VALUES(?1, ?2, ?2, '')", name,
                         dir.file(name)));
  }
  // "acc2/…" must not count as inside "acc".
  const std::string in1 = add_session("claude", "n1", dir.file("acc/projects/x/n1.jsonl"));
  const std::string in2 = add_session("claude", "n2", dir.file("acc2/projects/x/n2.jsonl"));
  Options o;
  o.account = 9;
  ASSERT_TRUE(go(in1, true, o));
  ASSERT_TRUE(go(in2, true, o));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].options.account, 1);
  EXPECT_EQ(calls[1].options.account, 2);
  EXPECT_EQ(accounts_folders_list(*ctx.db, dir.file("elsewhere/n.jsonl")), 0);

  // The account's folder is where the holders are looked for.
  holder_card(dir.file("acc"), "n1", "vscode");
  auto r = go(in1, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(text(r), "the session belongs to cli; bring it into the studio first (open now in: vscode (pid " +
                         std::to_string(::getpid()) + "))");
}

TEST_F(ContinueStart, ALiveSessionAnswersItsRunWithoutAnyOtherCheck) {
  const std::string key = add_session("claude", "n-live", "");  // no file, no studio run
  fs::remove_all(project);
  auto live = std::make_shared<ClaudeLive>();
  live->session_id = "n-live";
  live_claude_add(*ctx.runs, 42, live);
  Options o;
  o.account = 3;
  EXPECT_EQ(text(go(key, false, o)), "run 42");
  EXPECT_EQ(text(go(key, true)), "run 42");
  // A refused permission mode still comes first.
  o.permission_mode = "nonsense";
  EXPECT_EQ(go(key, false, o).error().kind(), RefusedKind::bad_request);
  EXPECT_TRUE(calls.empty());
  live_claude_remove(*ctx.runs, 42);
}

TEST_F(ContinueStart, AClaudeSessionNeedsItsFileAndFolderWhateverTakeOverSays) {
  const std::string gone = add_session("claude", "n-gone", "");
  for (bool take : {false, true})
    EXPECT_EQ(text(go(gone, take)),
              "the session file is gone, it cannot be continued: " + dir.file("n-gone"));
  // A folder in place of the file does not count.
  fs::create_directories(dir.file("n-dir.jsonl"));
  const std::string folder_file = add_session("claude", "n-dir", "");
  {
    auto c = ctx.db->lock();
    ASSERT_TRUE(c->run("UPDATE sessions SET file_path=?1 WHERE id=?2", dir.file("n-dir.jsonl"), folder_file));
  }
  EXPECT_EQ(go(folder_file, true).error().kind(), RefusedKind::transcript_missing);

  const std::string here = add_session("claude", "n-here", dir.file("t/here.jsonl"));
  fs::remove_all(project);
  for (bool take : {false, true}) EXPECT_EQ(text(go(here, take)), "folder not found: " + project);
  EXPECT_TRUE(calls.empty());
}

TEST_F(ContinueStart, CodexAndGrokSessionsAreNotAskedForTheirFile) {
  const std::string codex = add_session("codex", "c1", "");
  const std::string grok = add_session("grok", "g1", "");
  ASSERT_EQ(text(go(codex, true)), "run 102");
  ASSERT_EQ(text(go(grok, true)), "run 103");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].resume, "c1");
  EXPECT_EQ(calls[1].resume, "g1");
  EXPECT_EQ(calls[1].folder, project);
  // Without take_over a session made outside belongs there; holders are Claude Code's only.
  holder_card(claude_home, "c1");
  EXPECT_EQ(text(go(codex)), "the session belongs to cli; bring it into the studio first");
  fs::remove_all(project);
  EXPECT_EQ(text(go(grok, true)), "folder not found: " + project);
}

TEST_F(ContinueStart, OtherProgramsAreNotBuiltYet) {
  const std::string key = add_session("Gemini ", "x1", dir.file("t/x1.jsonl"));
  EXPECT_EQ(text(go(key, true)), "not built yet: continuing a Gemini  session");
  // A window slot is no program of its own, though a starter fills it.
  const std::string window = add_session("claude_window", "x2", dir.file("t/x2.jsonl"));
  EXPECT_EQ(text(go(window, true)), "not built yet: continuing a claude_window session");
  EXPECT_TRUE(calls.empty());
}

TEST_F(ContinueStart, TheChecksThatTakeOverSkips) {
  const std::string key = add_session("claude", "n1", dir.file("t/n1.jsonl"), "cli");
  const std::string pid = std::to_string(::getpid());

  // Made outside and open in the person's terminal.
  EXPECT_EQ(text(go(key)), "the session belongs to cli; bring it into the studio first");
  holder_card(claude_home, "n1");
  EXPECT_EQ(text(go(key)),
            "the session belongs to cli; bring it into the studio first (open now in: cli (pid " + pid + "))");

  // The studio's own run ended just now: the session is the studio's, but still held.
  studio_run_ended("claude", "n1");
  EXPECT_EQ(text(go(key)), "the session is open in another program: cli (pid " + pid + ")");
  fs::remove(claude_home + "/sessions/" + pid + ".json");

  // Written by another program 30 seconds ago; two minutes ago it may go on.
  written_ago(dir.file("t/n1.jsonl"), 30s);
  auto r = go(key);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().kind(), RefusedKind::written_just_now);
  const uint64_t seconds = std::get<refused::WrittenJustNow>(r.error().fields).seconds_ago;
  EXPECT_GE(seconds, 30u);
  EXPECT_LE(seconds, 35u);
  EXPECT_TRUE(calls.empty());

  holder_card(claude_home, "n1");
  EXPECT_EQ(text(go(key, true)), "run 100");  // take_over: at once
  fs::remove(claude_home + "/sessions/" + pid + ".json");
  written_ago(dir.file("t/n1.jsonl"), 120s);
  EXPECT_EQ(text(go(key)), "run 100");
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(ContinueStart, TheRunSettingChoosesTheConsoleWindow) {
  const std::string key = add_session("claude", "n1", dir.file("t/n1.jsonl"));
  ASSERT_TRUE(settings_set(*ctx.db, "cli.claude.run", "window"));
  ASSERT_EQ(text(go(key, true)), "run 101");
  ASSERT_TRUE(settings_set(*ctx.db, "cli.claude.run", "stream"));
  ASSERT_EQ(text(go(key, true)), "run 100");
  EXPECT_EQ(calls.at(0).kind, "claude_window");
  EXPECT_EQ(calls.at(0).resume, "n1");
}

TEST_F(ContinueStart, ADatabaseFailureIsAStorageRefusal) {
  const std::string key = add_session("claude", "n1", dir.file("t/n1.jsonl"));
  ASSERT_TRUE(ctx.db->lock()->exec("DROP TABLE accounts"));
  auto r = go(key, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RefusedKind::storage);
  EXPECT_TRUE(text(r).starts_with("could not save: ")) << text(r);
  EXPECT_TRUE(calls.empty());
}

TEST_F(ContinueStart, TwoContinuesOfOneSessionStartOneRun) {
  const std::string key = add_session("claude", "n1", dir.file("t/n1.jsonl"));
  std::atomic<bool> release{false};
  std::atomic<int> starts{0};
  run_starter_set("claude", [&](EngineContext& c, const std::string&, const std::string&,
                                              const std::optional<std::string>& resume,
                                              const Options&) -> std::expected<int64_t, RunError> {
    ++starts;
    test::wait_until([&] { return release.load(); }, 60s, 5ms);
    auto live = std::make_shared<ClaudeLive>();
    live->session_id = resume.value_or("");
    live_claude_add(*c.runs, 77, live);
    return 77;
  });
  std::expected<int64_t, RunError> first = 0, second = 0;
  std::thread a([&] { first = go(key, true); });
  EXPECT_TRUE(test::wait_until([&] { return starts.load() > 0; }, 10s, 1ms));
  std::thread b([&] { second = go(key, true); });
  std::this_thread::sleep_for(100ms);
  release = true;
  a.join();
  b.join();
  EXPECT_EQ(text(first), "run 77");
  EXPECT_EQ(text(second), "run 77");
  EXPECT_EQ(starts, 1);
  live_claude_remove(*ctx.runs, 77);
}

TEST(ContinueFileAge, SecondsAreWholeAndTheLimitIsSixty) {
  test::TempDir dir;
  const std::string file = dir.file("s.jsonl");
  test::write_file(file, "x");
  const auto at = std::chrono::file_clock::to_sys(fs::last_write_time(file));
  struct Case {
    std::chrono::milliseconds after;
    bool recent;
    uint64_t seconds;
  } cases[] = {{0ms, true, 0}, {59999ms, true, 59}, {60s, false, 60}, {3601500ms, false, 3601}, {-5s, true, 0}};
  for (const auto& c : cases) {
    FileAge age = session_file_age_check(file, at + c.after);
    EXPECT_EQ(age.recent, c.recent) << c.after.count();
    EXPECT_EQ(age.seconds, c.seconds) << c.after.count();
  }
  FileAge none = session_file_age_check(dir.file("missing"), at);
  EXPECT_FALSE(none.recent);
  EXPECT_EQ(none.seconds, 0u);
}

}  // namespace
}  // namespace tv
