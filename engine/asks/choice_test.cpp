#include "engine/asks/choice.h"

#include <gtest/gtest.h>

#include "engine/run/env.h"
#include "engine/store/project_keys.h"
#include "engine/store/db.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

TEST(ChoiceParse, StoredTexts) {
  struct Row {
    const char* text;
    std::optional<Choice> choice;
  };
  const std::vector<Row> rows = {
      {"codex:2", Choice{"codex", 2}},   {"  grok:0 ", Choice{"grok", 0}}, {"codex", Choice{"codex", 0}},
      {"claude", std::nullopt},          {"claude:0", Choice{"claude", 0}}, {"codex:", std::nullopt},
      {"codex:+", std::nullopt},         {"codex: 3", std::nullopt},      {"codex:3:4", std::nullopt},
      {"Codex:1", std::nullopt},         {"grok:-7", Choice{"grok", -7}},  {"", std::nullopt},
      {"codex:+5", Choice{"codex", 5}},  {"grok:9223372036854775807", Choice{"grok", INT64_MAX}},
      {"grok:9223372036854775808", std::nullopt}, {"grok:-9223372036854775808", Choice{"grok", INT64_MIN}},
  };
  for (const Row& r : rows) EXPECT_EQ(choice_parse(r.text), r.choice) << r.text;
  EXPECT_EQ(json_dump(choice_to_json(Choice{"codex", 2})), R"({"kind":"codex","account":2})");
}

TEST(ChoiceProblemText, Sentences) {
  struct Row {
    const char* code;
    const char* label;
    const char* reason;
    const char* sentence;
  };
  const std::vector<Row> rows = {
      {"limit", "Codex", "R", "Codex: the chosen subscription reached its usage limit (R). The work waits; no other account is used."},
      {"no_cli", "", "", "none of Claude Code, Codex or Grok is on this computer. The work waits; no other account is used."},
      {"gone", "Grok", "", "Grok: the chosen account is no longer known to the studio. The work waits; no other account is used."},
      {"on_key", "", "", "the chosen account is signed in with a key, not a subscription. The work waits; no other account is used."},
      {"signed_out", "", "", "nobody is signed in to the chosen account. The work waits; no other account is used."},
      {"cli_missing", "", "", "the chosen CLI is not on this computer. The work waits; no other account is used."},
      {"failed", "", "x", "the chosen subscription could not answer (x). The work waits; no other account is used."},
      {"odd", "", "", "the chosen subscription could not answer. The work waits; no other account is used."},
  };
  for (const Row& r : rows) {
    Wait w;
    w.code = r.code;
    w.label = r.label;
    w.reason = r.reason;
    EXPECT_EQ(choice_problem_text(w), r.sentence);
  }
}

class ChoicePick : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
    auto c = db_->lock();
    ASSERT_TRUE(c->run("INSERT INTO projects(id, path, path_key, name, created_at, account_id, codex_account) "
                       "VALUES(7, '/p/app', ?1, 'app', '2026-01-01T00:00:00Z', 0, 4)",
                       project_path_key("/p/app")));
  }
  void sessions(const std::string& provider, int n, int automated = 0) {
    auto c = db_->lock();
    for (int i = 0; i < n; ++i) {
      const std::string id = provider + std::to_string(next_++);
      ASSERT_TRUE(c->run("INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key, automated) "
                         "VALUES(?1, ?2, ?1, 7, ?1, ?1, ?3)",
                         id, provider, automated));
    }
  }
  std::expected<Choice, Wait> pick(const std::vector<std::string>& found, const std::string& computer = "") {
    return reader_choice_pick(*db_, found, computer, 7);
  }
  std::string remembered() { return settings_get(*db_, "mail.reader.cli::7").value().value_or("<none>"); }

  test::TempDb dir_;
  std::shared_ptr<Db> db_;
  int next_ = 0;
};

TEST_F(ChoicePick, BySessionCounts) {
  sessions("claude", 3);
  sessions("codex", 5);
  sessions("grok", 9, 1);  // automated sessions do not count
  auto c = pick({"claude", "codex"});
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (Choice{"codex", 4}));  // the project's Codex account
  EXPECT_EQ(remembered(), "codex");
  // Once remembered, the pick returns it at once, even when it is no longer found.
  sessions("claude", 10);
  EXPECT_EQ(pick({"claude"}), (Choice{"codex", 4}));
}

TEST_F(ChoicePick, TiesAndDefaults) {
  sessions("claude", 4);
  sessions("codex", 4);
  EXPECT_EQ(pick({"claude", "codex"}), (Choice{"claude", 0}));

  ASSERT_TRUE(settings_set(*db_, "mail.reader.cli::7", "Grok"));  // another case is not a program
  ASSERT_TRUE(settings_set(*db_, "mail.reader", "codex"));
  EXPECT_EQ(pick({"claude", "codex"}), (Choice{"codex", 4}));
  EXPECT_EQ(remembered(), "codex");

  ASSERT_TRUE(settings_set(*db_, "mail.reader.cli::7", ""));
  ASSERT_TRUE(settings_set(*db_, "mail.reader", "grok"));  // not found: the counts decide
  sessions("codex", 1);
  EXPECT_EQ(pick({"claude", "codex"}), (Choice{"codex", 4}));
}

TEST_F(ChoicePick, OnlyUnfoundSessionsAndOtherComputers) {
  sessions("grok", 2);
  EXPECT_EQ(pick({"claude", "codex"}), (Choice{"claude", 0}));
  // Another computer: no counts, account 0, its own remembered key.
  sessions("codex", 5);
  auto far = pick({"claude", "codex"}, "c2");
  EXPECT_EQ(far, (Choice{"claude", 0}));
  EXPECT_EQ(settings_get(*db_, "mail.reader.cli:c2:7").value(), "claude");
  ASSERT_TRUE(settings_set(*db_, "mail.reader.cli:c2:7", "codex"));
  EXPECT_EQ(pick({"claude"}, "c2"), (Choice{"codex", 0}));
}

TEST_F(ChoicePick, NothingFound) {
  auto w = pick({});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, "no_cli");
  EXPECT_EQ(w.error().reason, "");
  EXPECT_FALSE(w.error().choice);
  EXPECT_GT(w.error().at_ms, 0);
  EXPECT_EQ(remembered(), "<none>");
}

TEST_F(ChoicePick, SavedChoiceAndReset) {
  EXPECT_FALSE(reader_choice_get(*db_, "", 7));
  ASSERT_TRUE(settings_set(*db_, "mail.reader.choice::7", "grok:3"));
  EXPECT_EQ(reader_choice_get(*db_, "", 7), (Choice{"grok", 3}));
  ASSERT_TRUE(settings_set(*db_, "mail.reader.choice::7", ""));
  EXPECT_FALSE(reader_choice_get(*db_, "", 7));

  for (const char* task : {"mail", "map", "program_runs"})
    wait_write(*db_, task, "", 7, problem_new("limit", "r", Choice{"claude", 0}, "Claude"));
  SigninCache cache;
  cache.store("a|claude|", std::nullopt);
  cache.store("b|codex|", SignInProblem{"signed_out", "x"});
  reader_waits_reset(*db_, "", 7, cache);
  EXPECT_EQ(cache.size(), 0u);
  for (const char* task : {"mail", "map", "program_runs"}) EXPECT_FALSE(wait_read(*db_, task, "", 7)) << task;
}

TEST_F(ChoicePick, ProjectAccountIds) {
  EXPECT_EQ(project_account_id(*db_, "codex", "/p/app/"), 4);
  EXPECT_EQ(project_account_id(*db_, "claude", "/p/app"), 0);
  EXPECT_EQ(project_account_id(*db_, "grok", "/elsewhere"), 0);
  auto bad = project_account_id(*db_, "gemini", "/p/app");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "no accounts for gemini");
}

}  // namespace
}  // namespace tv
