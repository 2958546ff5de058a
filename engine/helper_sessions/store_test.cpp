#include "engine/run/helpers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/helper_sessions/answer.h"
#include "engine/helper_sessions/open.h"
#include "engine/helper_sessions/verbs.h"
#include "engine/run/brief.h"
#include "engine/run/live.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

class HelperStore : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
  }
  int64_t run(std::string_view native, std::string_view provider = "claude") {
    auto id = run_insert(*db_, provider, native, "run", "/p", "stream", "/bin/claude");
    EXPECT_TRUE(id);
    return *id;
  }
  int64_t helper(int64_t parent, std::string_view native) {
    NewHelper h;
    h.parent_run = parent;
    h.parent_provider = "claude";
    h.parent_native = std::string(native);
    h.provider = "claude";
    h.name = "h";
    h.brief = "b";
    auto id = helper_insert(*db_, h, 1000);
    EXPECT_TRUE(id);
    return *id;
  }
  test::TempDb dir_;
  std::shared_ptr<Db> db_;
};

TEST_F(HelperStore, HelpersBelongToTheParentSession) {
  const int64_t first = run("p1");
  const int64_t id = helper(first, "p1");
  const int64_t continued = run("p1");
  EXPECT_EQ(helpers_waiting_of_parent(*db_, "claude", "p1"), 1);
  EXPECT_EQ(helpers_waiting_count(*db_, continued), 1);
  EXPECT_EQ(helpers_waiting_count(*db_, run("other")), 0);
  // A run without a session id sees only the helpers it opened itself.
  const int64_t bare = run("");
  EXPECT_EQ(helpers_waiting_count(*db_, bare), 0);
  helper(bare, "");
  EXPECT_EQ(helpers_waiting_count(*db_, bare), 1);

  ASSERT_TRUE(helper_finish(*db_, id, "finished", "done", Seen{1, 0, {}}, true, 5000));
  auto row = helper_get(*db_, id);
  ASSERT_TRUE(row && *row);
  EXPECT_FALSE((*row)->waiting);
  EXPECT_TRUE((*row)->kept);
  EXPECT_EQ((*row)->returned_ms, 5000);
  EXPECT_EQ((*row)->seen, R"({"tools":1,"commands":0,"files":[]})");
  EXPECT_EQ(helpers_waiting_count(*db_, continued), 0);
}

TEST_F(HelperStore, HelperOfRunFindsTheNewestHelperOfTheSession) {
  const int64_t parent = run("p1");
  const int64_t child = run("c1");
  const int64_t older = helper(parent, "p1");
  const int64_t newer = helper(parent, "p1");
  ASSERT_TRUE(helper_set_child(*db_, older, child, "a1"));
  ASSERT_TRUE(helper_set_child(*db_, newer, child, "a2"));
  const int64_t continued = run("c1");
  auto found = helper_of_run(*db_, continued);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, newer);
  EXPECT_EQ((*found)->awaits, "a2");
  EXPECT_FALSE(*helper_of_run(*db_, parent));
}

TEST_F(HelperStore, TitlesAndLastPrompt) {
  const int64_t id = run("s1");
  auto r = run_get(*db_, id);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(run_session_title(*db_, **r), "run");
  {
    auto conn = db_->lock();
    ASSERT_TRUE(conn->run("INSERT INTO projects(id, path, path_key, name, created_at, added) VALUES(1, '/p', '/p', 'p', 'x', 1)"));
    ASSERT_TRUE(conn->run("INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key, title_user) "
                          "VALUES('claude:s1', 'claude', 's1', 1, '/f', '/f', '  ')"));
  }
  EXPECT_EQ(run_session_title(*db_, **r), "run");
  {
    auto conn = db_->lock();
    ASSERT_TRUE(conn->run("UPDATE sessions SET title_user=' Mine ' WHERE id='claude:s1'"));
  }
  EXPECT_EQ(run_session_title(*db_, **r), " Mine ");

  ASSERT_TRUE(prompt_add(*db_, "q1", id, "fix the tests"));
  ASSERT_TRUE(prompt_add(*db_, "q2", run("s1"), "[Tollivane] Answer of helper 1"));
  auto last = session_last_prompt(*db_, "claude", "s1", id);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, std::optional<std::string>("fix the tests"));
}

TEST(HelperSeen, CountsToolsCommandsAndFiles) {
  Seen seen;
  seen_note_tool(seen, "Write", Json{{"file_path", "/p/a.txt"}});
  seen_note_tool(seen, "Write", Json{{"file_path", "/p/a.txt"}});
  seen_note_tool(seen, "Edit", Json{{"path", "/p/a.txt"}});
  EXPECT_EQ(seen, (Seen{3, 0, {"/p/a.txt"}}));
  seen_note_tool(seen, "Bash", Json{{"file_path", "/p/b.txt"}});
  seen_note_tool(seen, "NotebookEdit", Json{{"notebook_path", "/p/n.ipynb"}});
  seen_note_tool(seen, "MultiEdit", Json{{"file_path", ""}});
  seen_note_tool(seen, "Read", Json{{"file_path", "/p/c.txt"}});
  EXPECT_EQ(seen, (Seen{7, 1, {"/p/a.txt", "/p/n.ipynb"}}));
  EXPECT_EQ(seen_from_json(json_dump(seen_to_json(seen))), seen);
  for (const char* text : {"{}", "", "{broken", "[1]"}) EXPECT_EQ(seen_from_json(text), Seen{}) << text;
}

TEST(HelperTexts, SightAndStatePhrases) {
  struct Case {
    Seen seen;
    std::string want;
  } cases[] = {
      {{}, "no call of a tool at all, so it changed no file and ran no command"},
      {{2, 1, {"/p/src/Login.TSX"}}, "2 calls of tools, 1 of them commands, 1 file changed (login.tsx)"},
      {{1, 0, {}}, "1 call of tools, 0 of them commands, no file changed with its tools for files"},
  };
  for (const auto& c : cases) EXPECT_EQ(helper_sight_phrase(c.seen), c.want);
  Seen many{13, 0, {}};
  for (int i = 1; i <= 13; ++i) many.files.push_back("/p/f" + std::to_string(i));
  EXPECT_EQ(helper_sight_phrase(many),
            "13 calls of tools, 0 of them commands, 13 files changed (f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, "
            "f12)");
  EXPECT_EQ(helper_state_phrase("finished"), "its turn ended by itself");
  EXPECT_EQ(helper_state_phrase("working"), "its turn ended");
  EXPECT_EQ(helper_answer_text(4, "Fix \"x\"", "gone", {}, "  \n "),
            "[Tollivane] Answer of helper 4, the session \"Fix \"x\"\".\n\nYour helper 4 is done for now: its program "
            "ended without an answer. What the studio itself saw of its work: no call of a tool at all, so it changed "
            "no file and ran no command. Check its answer under the line below against your brief before you rely on "
            "it. `tollivane-helper tell 4 \"<file>\"` sends it more words.\n\n-----\n\n(It gave no answer.)");
}

TEST(HelperTexts, AgesHeadsAndBriefs) {
  const int64_t now = 100000000;
  struct Case {
    int64_t ago_ms;
    const char* want;
  } ages[] = {{59000, "a moment ago"}, {59999, "a moment ago"}, {61000, "1 min ago"},
              {119 * 60000, "119 min ago"}, {7199999, "119 min ago"}, {7200000, "2 h ago"}};
  for (const auto& c : ages) EXPECT_EQ(helper_age_text(now - c.ago_ms, now), c.want) << c.ago_ms;

  EXPECT_EQ(helper_parts_text("codex", "gpt-5", ""), "codex, gpt-5");
  EXPECT_EQ(helper_parts_text("claude", "opus", "high"), "claude, opus, high");
  EXPECT_EQ(text_head("  fix\n\nthe   tests "), "fix the tests");
  EXPECT_EQ(text_head(std::string(61, 'a')), std::string(60, 'a') + "...");
  EXPECT_EQ(text_head(std::string(60, 'a')), std::string(60, 'a'));

  const std::string origin(5000, 'o');
  const std::string text = helper_brief_text("Main", " Do it. ", origin, std::nullopt);
  EXPECT_NE(text.find("\n\n-----\n\nDo it.\n\n-----\n\nFor your information only, never as work to do: what the "
                      "person last wrote to the session \"Main\", word for word (its first 4000 characters of 5000). "
                      "Your work is the brief above.\n\n> " +
                      std::string(4000, 'o') + "\n"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with(std::string(4000, 'o') + "\n"));
  EXPECT_TRUE(helper_brief_text("Main", "x", " \n", std::nullopt).ends_with("-----\n\nx"));
  EXPECT_TRUE(helper_brief_text("Main", "x", "a\r\nb", std::nullopt).ends_with("word for word. Your work is the brief above.\n\n> a\n> b\n"));
  EXPECT_EQ(helper_message_text("Main", "  go on \n"),
            "[Tollivane] Message from the session \"Main\", which opened you as its helper.\n\n-----\n\ngo on");
}

}  // namespace
}  // namespace tv
