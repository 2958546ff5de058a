#include "engine/host/limit_continue.h"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "engine/base/clock.h"
#include "engine/base/text.h"
#include "engine/base/refusal_text.h"
#include "engine/store/project_keys.h"
#include "engine/store/settings.h"
#include "tests/support/fake_claude_runs.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

constexpr int64_t kDayMs = 86'400'000;

class LimitContinue : public test::FakeClaudeRuns {
 protected:
  void SetUp() override {
    test::FakeClaudeRuns::SetUp();
    auto c = ctx.db->lock();
    ASSERT_TRUE(c->run("INSERT INTO projects(path, path_key, name, created_at) VALUES(?1, ?2, 'p', '')", project,
                       project_path_key(project)));
    project_id = c->last_insert_rowid();
  }
  // A studio run of the session that ended `ago_ms` ago, with its events (kind, body).
  int64_t ended_run(const std::string& native, int64_t ago_ms,
                    const std::vector<std::pair<std::string, std::string>>& events) {
    auto id = run_insert(*ctx.db, "claude", native, "earlier", project, "stream", "p");
    EXPECT_TRUE(id);
    EXPECT_TRUE(run_set_ended(*ctx.db, *id, "ended", 0, ""));
    {
      auto c = ctx.db->lock();
      EXPECT_TRUE(c->run("UPDATE runs SET ended_at=?2 WHERE id=?1", *id, utc_text_from_ms(now_ms() - ago_ms)));
    }
    for (const auto& [kind, body] : events) EXPECT_TRUE(run_event_add(*ctx.db, *id, kind, std::nullopt, body));
    return *id;
  }
  // The session row and its file, written five minutes ago.
  std::string session_row(const std::string& native) {
    const std::string file = dir.file("t/" + native + ".jsonl");
    std::filesystem::create_directories(dir.file("t"));
    test::write_file(file, "{}\n");
    const time_t old = static_cast<time_t>(now_ms() / 1000 - 300);
    struct utimbuf times {old, old};
    utime(file.c_str(), &times);
    auto c = ctx.db->lock();
    EXPECT_TRUE(c->run("INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key, entrypoint, "
                       "file_mtime) VALUES(?1, 'claude', ?2, ?3, ?4, ?1, 'cli', ?5)",
                       "claude:" + native, native, project_id, file, now_ms() - 300000));
    return "claude:" + native;
  }
  std::vector<std::string> due_keys() {
    std::vector<std::string> out;
    for (const auto& c : limit_continuations_read(*ctx.db, now_ms())) out.push_back(c.key);
    return out;
  }
  int64_t project_id = 0;
};

TEST_F(LimitContinue, WhichSessionsMayGoOn) {
  const int64_t past = now_ms() / 1000 - 100;
  const std::string hit_past = R"({"continue_at":)" + std::to_string(past) + R"(,"resets_at":)" +
                               std::to_string(past - 600) + "}";
  ended_run("a-due", 1000, {{"limit_hit", hit_past}});
  ended_run("b-prompt-after", 1000, {{"limit_hit", hit_past}, {"prompt", "{}"}});
  ended_run("c-set-on", 1000, {{"limit_hit", R"({"resets_at":5000})"}, {"continue_set", R"({"on":true})"}});
  ended_run("d-on-then-off", 1000,
            {{"limit_hit", hit_past}, {"continue_set", R"({"on":true})"}, {"continue_set", R"({"on":false})"}});
  ended_run("e-eight-days", 8 * kDayMs, {{"limit_hit", hit_past}});
  ended_run("f-no-time", 1000, {{"limit_hit", R"({"resets_at":1.5})"}});
  ended_run("g-fraction-reset", 1000, {{"limit_hit", R"({"resets_at":1.5})"}, {"continue_set", R"({"on":true})"}});
  ended_run("h-continued", 1000, {{"limit_hit", hit_past}, {"auto_continued", "{}"}});
  ended_run("i-not-json", 1000, {{"limit_hit", "not json"}, {"continue_set", R"({"on":true})"}});
  ended_run("j-set-trailing", 1000,
            {{"limit_hit", R"({"resets_at":5000})"}, {"continue_set", R"({"on":true} x)"}});
  // An older run of a session with a newer one: only the newest counts.
  ended_run("k-newer", 2000, {{"limit_hit", hit_past}});
  ended_run("k-newer", 1000, {});

  const auto due = limit_continuations_read(*ctx.db, now_ms());
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].key, "claude:a-due");
  EXPECT_EQ(due[0].at_s, past);
  EXPECT_EQ(due[0].cwd, project);
  EXPECT_EQ(due[1].key, "claude:c-set-on");
  EXPECT_EQ(due[1].at_s, 5060);
}

TEST_F(LimitContinue, DueSessionsStartOnceAndAFailedStartIsNotTriedAgain) {
  std::mutex lock;
  std::vector<std::string> started;
  run_starter_set("claude",
                  [&](EngineContext&, const std::string&, const std::string&, const std::optional<std::string>& resume,
                      const Options&) -> std::expected<int64_t, RunError> {
                    std::lock_guard g(lock);
                    started.push_back(resume.value_or(""));
                    return std::unexpected(Refused{refused::CouldNotStart{"the program would not start"}});
                  });
  const int64_t past = now_ms() / 1000 - 10;
  session_row("due-one");
  ended_run("due-one", 1000, {{"limit_hit", R"({"continue_at":)" + std::to_string(past) + "}"}});
  session_row("later-one");
  ended_run("later-one", 1000, {{"limit_hit", R"({"continue_at":)" + std::to_string(past + 3600) + "}"}});

  // A project that does not continue by itself is left for a later scan.
  ASSERT_TRUE(settings_set(*ctx.db, "continue.auto", "off"));
  limit_continue_scan(ctx, now_ms());
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(due_keys().size(), 2u);

  ASSERT_TRUE(settings_set(*ctx.db, "continue.auto", "on"));
  limit_continue_scan(ctx, now_ms());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], "due-one");
  auto run = run_by_provider_native(*ctx.db, "claude", "due-one");
  ASSERT_TRUE(run && *run);
  auto set = event_body((**run).id, "continue_set");
  ASSERT_TRUE(set);
  EXPECT_EQ((*set)["on"], false);
  EXPECT_NE((*set)["why"].get<std::string>().find("the program would not start"), std::string::npos) << set->dump();
  // Recorded off: the next scan leaves it alone.
  limit_continue_scan(ctx, now_ms());
  EXPECT_EQ(started.size(), 1u);
  EXPECT_EQ(due_keys(), std::vector<std::string>{"claude:later-one"});
}

TEST_F(LimitContinue, TheFakeProgramContinuesWithTheResetNote) {
  session_row("0b6c1c39-limit");
  const int64_t old_run =
      ended_run("0b6c1c39-limit", 1000, {{"limit_hit", R"({"continue_at":)" + std::to_string(now_ms() / 1000 - 5) + "}"}});
  limit_continue_scan(ctx, now_ms());
  std::optional<AgentRun> newest;
  ASSERT_TRUE(test::wait_until([&] {
    auto run = run_by_provider_native(*ctx.db, "claude", "0b6c1c39-limit");
    if (!run || !*run || (**run).id == old_run) return false;
    newest = **run;
    return event_body(newest->id, "auto_continued").has_value();
  })) << "no continued run with its note";
  // The new run is the session's newest: it is no candidate any more.
  EXPECT_TRUE(due_keys().empty());
}

}  // namespace
}  // namespace tv
