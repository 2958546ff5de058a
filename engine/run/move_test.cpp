// Moving a session to a fresh one: the account built from a seeded record (the person's
// messages with the long middle left out, an attachment line, the last turn ends, changed
// files and open tasks) against a golden file, the cuts and the tests of the person's
// messages, the refusals, and a move that starts a real fake-claude run.
#include "engine/run/move.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <thread>

#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/run/continue_start.h"
#include "engine/run/prompt.h"
#include "engine/run/store.h"
#include "engine/store/project_keys.h"
#include "engine/store/db.h"
#include "tests/support/fake_claude_runs.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(MoveTextCut, StartAndBothEnds) {
  auto [same, cut0] = text_cut("  short  ", 10, false);
  EXPECT_EQ(same, "short");
  EXPECT_FALSE(cut0);
  auto [start, cut1] = text_cut(std::string(6001, 'a'), 6000, false);
  EXPECT_EQ(start, std::string(6000, 'a') + "\n[... 1 characters left out here by the studio ...]");
  EXPECT_TRUE(cut1);
  auto [both, cut2] = text_cut(std::string(2500, 'a') + "b" + std::string(2500, 'c'), 5000, true);
  EXPECT_EQ(both, std::string(2500, 'a') + "\n[... 1 characters left out here by the studio ...]\n" + std::string(2500, 'c'));
  EXPECT_TRUE(cut2);
  // Characters, not bytes.
  auto [wide, cut3] = text_cut("ééééé", 4, false);
  EXPECT_EQ(wide, "éééé\n[... 1 characters left out here by the studio ...]");
  EXPECT_TRUE(cut3);
}

TEST(MovePersonMessage, Table) {
  struct Case {
    std::string role, text;
    size_t attachments;
    bool want;
  };
  const std::vector<Case> cases = {
      {"user", "Fix it", 0, true},
      {"assistant", "Fix it", 0, false},
      {"user", "   ", 0, false},
      {"user", "   ", 1, true},
      {"user", "The following is the Codex agent history of this thread", 0, false},
      {"user", "[Tollivane] This conversation is being moved to a fresh session. Write it.", 0, false},
      {"user", "[Tollivane] This conversation is being moved to a fresh session. Write it.", 2, true},
      {"user", "<environment_context>\n<cwd>/p</cwd>\n</environment_context>", 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(person_message_is(c.role, c.text, c.attachments), c.want) << c.text;
}

TEST(MoveOpenTasks, SkipsDoneAndEmptyTasks) {
  Json tasks = Json::parse(R"([{"status":"completed","content":"done"},{"status":"in_progress","content":" Write tests "},
    {"subject":"Ship"},{"status":"pending","content":""},7])");
  OpenTasks walk(tasks);
  auto a = walk.open_tasks_next();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, std::make_pair(std::string("in progress"), std::string("Write tests")));
  auto b = walk.open_tasks_next();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, std::make_pair(std::string("pending"), std::string("Ship")));
  EXPECT_FALSE(walk.open_tasks_next());
}

class SessionMove : public test::FakeClaudeRuns {
 protected:
  void SetUp() override {
    test::FakeClaudeRuns::SetUp();
    auto c = ctx.db->lock();
    ASSERT_TRUE(c->run("INSERT INTO projects(path, path_key, name, created_at) VALUES(?1, ?2, 'p', '')", project,
                       project_path_key(project)));
    ASSERT_TRUE(c->run("INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key, title_native, "
                       "title_user) VALUES('claude:s1', 'claude', 's1', ?1, '/home/me/.claude/projects/p/s1.jsonl', "
                       "'k1', 'native', 'Fix \"login\" flow')",
                       c->last_insert_rowid()));
  }
  void message(const std::string& role, const std::string& text, const std::string& ts = "",
               const std::string& uuid = "") {
    auto c = ctx.db->lock();
    ASSERT_TRUE(c->run("INSERT INTO messages(session_id, seq, role, ts, text, uuid) VALUES('claude:s1', ?1, ?2, "
                       "nullif(?3, ''), ?4, ?5)",
                       ++seq, role, ts, text, uuid));
  }
  // A record of `n` messages of the person, each answered, with the extras of a real one.
  void seed(int n) {
    for (int k = 1; k <= n; ++k) {
      if (k == 3) {
        message("user", "Look at this report\n\nAttached files, read them from these paths:\n- /data/att/a1/report.pdf",
                "", "p-3");
      } else if (k == 2) {
        message("user", "Second ask", "2026-03-04T05:06:07.123Z");
      } else {
        message("user", "Ask " + std::to_string(k), k == 1 ? "2026-03-01T10:20:00Z" : "");
      }
      message("assistant", k == 1 ? "   " : "Answer " + std::to_string(k));
    }
    auto c = ctx.db->lock();
    ASSERT_TRUE(c->run("INSERT INTO attachments(id, prompt_id, folder, name, kind, path, sent_path, bytes, created_at) "
                       "VALUES('a1', 'p-3', 'f', 'report.pdf', 'file', '/data/att/a1/report.pdf', "
                       "'/data/att/a1/report.pdf', 10, '2026-01-01')"));
    for (const char* p : {"/p/src/a.rs", "/p/src/b.rs", "/p/src/a.rs", "/p/src/a.rs"})
      ASSERT_TRUE(c->run("INSERT INTO file_writes(session_id, path, path_key, tool) VALUES('claude:s1', ?1, ?1, 'Edit')",
                         std::string(p)));
  }
  void todos(const std::string& body) {
    auto id = run_insert(*ctx.db, "claude", "s1", "Login work", project, "stream", "p");
    ASSERT_TRUE(id);
    old_run = *id;
    ASSERT_TRUE(run_event_add(*ctx.db, *id, "todos", std::nullopt, body));
  }
  SessionFacts facts() {
    auto f = session_facts_read(*ctx.db, "claude:s1");
    EXPECT_TRUE(f && *f);
    return f && *f ? **f : SessionFacts{};
  }

  int64_t seq = 0;
  int64_t old_run = 0;
};

TEST_F(SessionMove, AccountOf61MessagesMatchesItsGoldenFile) {
  seed(61);
  todos(R"([{"status":"completed","content":"Read the code"},{"status":"in_progress","content":"Fix the form"}])");
  auto account = handoff_account_build(*ctx.db, "claude:s1", facts(), "codex", std::nullopt);
  ASSERT_TRUE(account) << account.error().display();
  EXPECT_EQ(account->prompts, 61u);
  EXPECT_EQ(account->prompts_given, 60u);
  EXPECT_EQ(account->answers, 3u);
  EXPECT_EQ(account->files, 2u);
  EXPECT_EQ(account->tasks, 1u);
  EXPECT_TRUE(account->cut);
  EXPECT_EQ(account->text + "\n", test::read_file(test::source_dir() + "/engine/run/testdata/move_account_61.txt"));
}

TEST_F(SessionMove, SixtyMessagesLeaveNothingOutAndANewMessageEndsTheAccount) {
  seed(60);
  auto account = handoff_account_build(*ctx.db, "claude:s1", facts(), "claude", std::string("  Go on  "));
  ASSERT_TRUE(account);
  EXPECT_EQ(account->prompts_given, 60u);
  EXPECT_FALSE(account->cut);
  EXPECT_EQ(account->text.find("left out here"), std::string::npos);
  EXPECT_NE(account->text.find("That session was worked on with Claude Code, and so is this one."), std::string::npos);
  EXPECT_NE(account->text.find(" Then answer the person's new message, which stands at the very end."),
            std::string::npos);
  EXPECT_TRUE(account->text.ends_with("it is the only new instruction here.\n\nGo on")) << account->text;
}

TEST_F(SessionMove, AnswersWithoutAMessageOfThePersonStillMove) {
  message("user", "<environment_context>\n<cwd>/p</cwd>\n</environment_context>");
  message("assistant", "Ready.");
  auto account = handoff_account_build(*ctx.db, "claude:s1", facts(), "claude", std::nullopt);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->prompts, 0u);
  EXPECT_EQ(account->answers, 1u);
  EXPECT_NE(account->text.find("The record holds no message of the person."), std::string::npos);
  EXPECT_NE(account->text.find("### The end of its answer to message 0\n\nReady."), std::string::npos);
}

TEST_F(SessionMove, RefusalsLeaveNoRun) {
  struct Case {
    std::string id, to, mode, want;
  };
  const std::vector<Case> cases = {
      {"claude:s1", "gemini", "", "not built yet: continuing with gemini"},
      {"claude:nope", "claude", "", "session not found: claude:nope"},
      {"claude:s1", "claude", "", "the request could not be read: the studio holds no conversation of this session to go on from"},
  };
  for (const Case& c : cases) {
    Options o;
    auto r = session_move_cmd(ctx, c.id, c.to, o, std::nullopt, {});
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(run_error_text(r.error()), c.want);
  }
  Options bad_mode;
  bad_mode.permission_mode = "yolo";
  EXPECT_FALSE(session_move_cmd(ctx, "claude:s1", "claude", bad_mode, std::nullopt, {}));
  auto c = ctx.db->lock();
  auto st = c->query("SELECT count(*) FROM runs");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->step());
  EXPECT_EQ(st->int64(0), 0);
}

TEST_F(SessionMove, MoveStartsARunWithTheAccountAndLinksBothRuns) {
  seed(2);
  todos("[]");
  auto moved = session_move_cmd(ctx, "claude:s1", "claude", {}, std::nullopt, {});
  ASSERT_TRUE(moved) << run_error_text(moved.error());
  EXPECT_EQ(moved->second, "Fix \"login\" flow 2");
  auto prompts = prompts_of_run(*ctx.db, moved->first);
  ASSERT_TRUE(prompts);
  ASSERT_EQ(prompts->size(), 1u);
  auto account = handoff_account_build(*ctx.db, "claude:s1", facts(), "claude", std::nullopt);
  ASSERT_TRUE(account);
  EXPECT_EQ((*prompts)[0].text, account->text);
  auto events = run_events_page_visible(*ctx.db, moved->first, 0);
  ASSERT_TRUE(events);
  std::optional<Json> from;
  for (const auto& e : *events)
    if (e.kind == "handoff_from") from = Json::parse(e.body);
  ASSERT_TRUE(from);
  EXPECT_EQ((*from)["run"], old_run);
  EXPECT_EQ((*from)["session"], "claude:s1");
  EXPECT_EQ((*from)["prompt_id"], (*prompts)[0].id);
  EXPECT_EQ((*from)["record"].dump(), R"({"prompts":2,"prompts_given":2,"answers":1,"files":2,"cut":false})");
  auto old_events = run_events_page_visible(*ctx.db, old_run, 0);
  ASSERT_TRUE(old_events);
  std::optional<Json> to;
  for (const auto& e : *old_events)
    if (e.kind == "handoff_to") to = Json::parse(e.body);
  ASSERT_TRUE(to);
  EXPECT_EQ(to->dump(), Json({{"run", moved->first}, {"name", "Fix \"login\" flow 2"}, {"provider", "claude"},
                              {"record", true}})
                            .dump());
}

}  // namespace
}  // namespace tv
