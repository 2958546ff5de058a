#include "engine/sessions/state.h"

#include <gtest/gtest.h>

#include "engine/store/db.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

using S = SessionState;
using T = TailKind;

OpenTools tools(std::initializer_list<const char*> names) {
  OpenTools out;
  int i = 0;
  for (auto* n : names) out.emplace("toolu_" + std::to_string(i++), OpenTool{n, std::nullopt});
  return out;
}

TEST(SessionStatus, FirstDecisionTable) {
  struct Case {
    int64_t age;
    OpenTools open;
    T tail;
    bool archived, seen;
    S want;
  };
  const Case cases[] = {
      {0, tools({"PermissionRequest"}), T::tool_result, true, false, S::archived},
      {10, tools({"AskUserQuestion", "PermissionRequest"}), T::tool_result, false, false, S::waiting_permission},
      {99999, tools({"ExitPlanMode"}), T::assistant_busy, false, false, S::waiting_answer},
      {44, {}, T::tool_result, false, false, S::working},
      {45, {}, T::tool_result, false, false, S::working},
      {299, {}, T::tool_result, false, false, S::working},
      {300, {}, T::tool_result, false, false, S::stopped},
      {300, {}, T::assistant_busy, false, false, S::stopped},
      {599, tools({"Bash"}), T::tool_result, false, false, S::working},
      {600, tools({"Bash"}), T::tool_result, false, false, S::maybe_waiting_permission},
      {86399, tools({"Bash"}), T::tool_result, false, false, S::maybe_waiting_permission},
      {86400, tools({"Bash"}), T::tool_result, false, false, S::stopped},
      {604799, {}, T::limited, false, false, S::limited},
      {604800, {}, T::limited, false, false, S::stopped},
      {2, {}, T::limited, false, false, S::limited},
      {2, {}, T::assistant_end, false, false, S::finished_unseen},
      {2, {}, T::assistant_end, false, true, S::idle},
      {5000, {}, T::assistant_end, false, false, S::finished_unseen},
      {44, {}, T::none, false, false, S::working},
      {45, {}, T::none, false, false, S::idle},
      {299, {}, T::user_prompt, false, false, S::working},
      {300, {}, T::user_prompt, false, false, S::stopped},
  };
  for (auto& c : cases) {
    EXPECT_EQ(session_state_word(session_open_tools_state(c.age, c.open, c.tail, c.archived, c.seen)),
              session_state_word(c.want))
        << "age " << c.age << " tail " << static_cast<int>(c.tail);
  }
}

TEST(SessionState, TailWords) {
  EXPECT_EQ(session_tail_kind_parse("user_prompt"), T::user_prompt);
  EXPECT_EQ(session_tail_kind_parse("tool_result"), T::tool_result);
  EXPECT_EQ(session_tail_kind_parse("assistant_busy"), T::assistant_busy);
  EXPECT_EQ(session_tail_kind_parse("assistant_end"), T::assistant_end);
  EXPECT_EQ(session_tail_kind_parse("limited"), T::limited);
  EXPECT_EQ(session_tail_kind_parse("none"), T::none);
  EXPECT_EQ(session_tail_kind_parse("Limited"), T::none);
}

TEST(SessionState, OpenToolsParse) {
  auto a = session_question_parse(
      R"({"b":{"name":"AskUserQuestion","question":{"q":1},"extra":2},"a":["ExitPlanMode","plan"],"c":["Bash"],"d":{"name":"X","question":null}})");
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_EQ(a->size(), 4u);
  EXPECT_EQ(a->begin()->first, "a");  // ordered by id
  EXPECT_EQ(a->at("a").question, R"("plan")");
  EXPECT_EQ(a->at("b").question, R"({"q":1})");
  EXPECT_FALSE(a->at("c").question);
  EXPECT_FALSE(a->at("d").question);
  auto empty = session_question_parse("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  for (const char* bad : {"", "not json", "[]", R"({"a":{"question":1}})", R"({"a":{"name":"X","name":"Y"}})",
                          R"({"a":{"name":"X"},"a":{"name":"Y"}})", R"({"a":[]})", R"({"a":[1]})", R"({"a":"Bash"})"})
    EXPECT_FALSE(session_question_parse(bad)) << bad;
}

TEST(SessionState, Rfc3339) {
  EXPECT_EQ(rfc3339_to_ms("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(rfc3339_to_ms("2026-01-02T12:00:00.250Z"), 1767355200250);
  EXPECT_EQ(rfc3339_to_ms("2026-01-02T14:00:00.250+02:00"), 1767355200250);
  EXPECT_FALSE(rfc3339_to_ms("2026-01-02 noon"));
  EXPECT_FALSE(rfc3339_to_ms("2026-01-02T12:00:00"));
}

// A real database with one run per test case.
class SessionStatusRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
  }
  int64_t add_run(const std::string& native, const std::string& state, std::optional<std::string> ended) {
    auto c = db_->lock();
    auto r = c->run("INSERT INTO runs(provider, native_id, cwd, mode, cli_path, state, started_at, ended_at) "
                    "VALUES('claude', ?1, '/tmp', 'pipe', 'claude', ?2, '2026-01-02T11:00:00.000Z', ?3)",
                    native, state, ended);
    EXPECT_TRUE(r) << r.error().display();
    return c->last_insert_rowid();
  }
  void add_event(int64_t run, const std::string& kind) {
    auto c = db_->lock();
    auto r = c->run("INSERT INTO run_events(run_id, ts, kind, body) VALUES(?1, '2026-01-02T11:00:00.000Z', ?2, '{}')",
                    run, kind);
    ASSERT_TRUE(r) << r.error().display();
  }
  S status(const std::string& native, int64_t mtime, bool seen, S so_far) {
    auto c = db_->lock();
    return session_run_status(*c, "claude", native, mtime, seen, so_far);
  }
  test::TempDb dir_;
  std::shared_ptr<Db> db_;
};

TEST_F(SessionStatusRuns, NoNativeIdArchivedOrNoRunKeepState) {
  add_run("n1", "working", std::nullopt);
  EXPECT_EQ(status("", 0, false, S::idle), S::idle);
  EXPECT_EQ(status("n1", 0, false, S::archived), S::archived);
  EXPECT_EQ(status("other", 0, false, S::idle), S::idle);
  EXPECT_EQ(status("n1", 0, false, S::idle), S::working);
}

TEST_F(SessionStatusRuns, WaitingInputAsksWhatTheNewestAskSays) {
  auto r = add_run("n1", "waiting_input", std::nullopt);
  EXPECT_EQ(status("n1", 0, true, S::idle), S::waiting_answer);
  add_event(r, "ask_about");
  EXPECT_EQ(status("n1", 0, true, S::idle), S::waiting_permission);
  add_event(r, "ask");
  EXPECT_EQ(status("n1", 0, true, S::idle), S::waiting_answer);
}

TEST_F(SessionStatusRuns, NewestRunDecides) {
  add_run("n1", "waiting_input", std::nullopt);
  add_run("n1", "starting", std::nullopt);
  EXPECT_EQ(status("n1", 0, true, S::idle), S::working);
  add_run("n1", "closing", std::nullopt);
  EXPECT_EQ(status("n1", 0, true, S::stopped), S::stopped);
}

TEST_F(SessionStatusRuns, ReadyRunLimitRetryAndSeen) {
  auto r = add_run("n1", "ready", std::nullopt);
  EXPECT_EQ(status("n1", 0, true, S::working), S::idle);
  EXPECT_EQ(status("n1", 0, false, S::stopped), S::finished_unseen);
  EXPECT_EQ(status("n1", 0, false, S::waiting_answer), S::waiting_answer);
  add_event(r, "limit_hit");
  EXPECT_EQ(status("n1", 0, true, S::idle), S::limited);
  add_event(r, "retry_wait");  // not a limit-related kind: the hit still stands
  EXPECT_EQ(status("n1", 0, true, S::idle), S::limited);
  add_event(r, "auto_continued");
  EXPECT_EQ(status("n1", 0, true, S::stopped), S::idle);
  add_event(r, "retry_wait");
  EXPECT_EQ(status("n1", 0, true, S::idle), S::working);
  add_event(r, "retry_gave_up");
  EXPECT_EQ(status("n1", 0, true, S::idle), S::stopped);
  add_event(r, "prompt");
  EXPECT_EQ(status("n1", 0, false, S::working), S::finished_unseen);
}

TEST_F(SessionStatusRuns, EndedRunStopsBusyStatesNearItsEnd) {
  add_run("n1", "ended", "2026-01-02T12:00:00.000Z");
  const int64_t end = 1767355200000;
  EXPECT_EQ(status("n1", end + 5000, false, S::working), S::stopped);
  EXPECT_EQ(status("n1", end + 5001, false, S::working), S::working);
  EXPECT_EQ(status("n1", end, false, S::maybe_waiting_permission), S::stopped);
  EXPECT_EQ(status("n1", end, false, S::finished_unseen), S::finished_unseen);
  add_run("n2", "ended", "garbage");  // counts as the epoch
  EXPECT_EQ(status("n2", 5000, false, S::waiting_answer), S::stopped);
  EXPECT_EQ(status("n2", end, false, S::waiting_answer), S::waiting_answer);
}

TEST_F(SessionStatusRuns, FileWritersNewest) {
  auto c = db_->lock();
  ASSERT_TRUE(c->run("INSERT INTO projects(path, path_key, name, created_at) VALUES('/p','/p','p','x')"));
  ASSERT_TRUE(c->run("INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key, title_native, "
                     "title_user) VALUES('s1','claude','n1',1,'/f1','/f1','native',''),"
                     "('s2','claude','n2',1,'/f2','/f2','native2','mine')"));
  ASSERT_TRUE(c->run("INSERT INTO file_writes(session_id, path, path_key, tool, ts) VALUES"
                     "('s1','/a','/a','Edit','2026-01-01T00:00:00.000Z'),"
                     "('s2','/a','/a','Write','2026-01-01T00:00:00.000Z'),"
                     "('s1','/a','/a','Edit','2025-01-01T00:00:00.000Z')"));
  auto w = file_writers_list(*c, "/a");
  ASSERT_TRUE(w && *w);
  EXPECT_EQ((*w)->session_id, "s2");
  EXPECT_EQ((*w)->native_id, "n2");
  EXPECT_EQ((*w)->title, "mine");
  EXPECT_EQ((*w)->tool, "Write");
  auto none = file_writers_list(*c, "/b");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace tv
