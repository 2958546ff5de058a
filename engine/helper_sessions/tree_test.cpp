#include "engine/helper_sessions/tree.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/run/helpers.h"
#include "engine/core/context.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

constexpr int64_t kTreeNow = 1'800'000'000'000;

class HelpersTree : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
    sql("INSERT INTO projects(id, path, path_key, name, created_at) VALUES (1, '/p', '/p', 'p', '2027-01-15T08:00:00Z')");
  }
  void sql(std::string_view text) {
    auto conn = db_->lock();
    auto done = conn->exec(text);
    ASSERT_TRUE(done) << done.error().display() << "\n" << text;
  }
  // A session row of the project with the person's and the program's titles.
  void session(std::string_view key, std::string_view user, std::string_view native) {
    auto conn = db_->lock();
    const std::string program(key.substr(0, key.find(':')));
    auto done = conn->run(
        "INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key, title_user, title_native) "
        "VALUES (?1, ?2, ?3, 1, ?1, ?1, ?4, ?5)",
        key, program, key.substr(key.find(':') + 1), user, native);
    ASSERT_TRUE(done) << done.error().display();
  }
  void usage(std::string_view key, std::string_view session, std::string_view agent, int64_t tokens,
             std::optional<int64_t> cost) {
    auto conn = db_->lock();
    auto done = conn->run(
        "INSERT INTO usage_rows(key, provider, session_id, agent_id, model, at_ms, input_uncached, cache_read, "
        "cache_write_5m, cache_write_1h, output, cost_micro) VALUES (?1, 'claude', ?2, ?3, 'm', 1, ?4, 1, 1, 1, 1, ?5)",
        key, session, agent, tokens - 4, cost);
    ASSERT_TRUE(done) << done.error().display();
  }
  void run(int64_t id, std::string_view program, std::string_view native, std::string_view state, bool ended) {
    auto conn = db_->lock();
    auto done = conn->run(
        "INSERT INTO runs(id, provider, native_id, cwd, mode, cli_path, state, started_at, ended_at) "
        "VALUES (?1, ?2, ?3, '/p', 'stream', '/bin/x', ?4, '2027-01-15T08:00:00Z', ?5)",
        id, program, native, state, ended ? std::optional<std::string>("2027-01-15T09:00:00Z") : std::nullopt);
    ASSERT_TRUE(done) << done.error().display();
  }
  struct Row {
    int64_t id;
    std::string parent;  // "program:session id"
    std::optional<int64_t> child_run;
    std::string provider, name, brief, state;
    bool waiting;
    std::string seen;
    std::optional<int64_t> returned_ms;
  };
  void helper(const Row& r) {
    auto conn = db_->lock();
    auto done = conn->run(
        "INSERT INTO helpers(id, parent_run, parent_provider, parent_native, parent_name, child_run, provider, name, "
        "model, effort, brief, depth, state, waiting, seen, kept, created_ms, returned_ms) VALUES (?1, 1, ?2, ?3, "
        "'Asked in ' || ?3, ?4, ?5, ?6, 'opus', 'high', ?7, 1, ?8, ?9, ?10, ?9, 1000 + ?1, ?11)",
        r.id, r.parent.substr(0, r.parent.find(':')), r.parent.substr(r.parent.find(':') + 1), r.child_run, r.provider,
        r.name, r.brief, r.state, r.waiting, r.seen, r.returned_ms);
    ASSERT_TRUE(done) << done.error().display();
  }
  Json tree(std::string_view id) {
    auto out = helpers_tree(*db_, id, kTreeNow);
    EXPECT_TRUE(out) << out.error().display();
    return out ? *out : Json();
  }

  test::TempDb dir_;
  std::shared_ptr<Db> db_;
};

// A session opened by a helper that itself asked for helpers in every state the tree
// shows, with a subagent, usage rows and the person's settings.
TEST_F(HelpersTree, SeededSessionMatchesTheGoldenTree) {
  run(1, "claude", "p1", "ready", false);             // the session itself
  run(2, "claude", "c1", "ready", true);              // a helper's first run ...
  run(3, "claude", "c1", "waiting_input", false);     // ... resumed and asking the person
  run(4, "codex", "c2", "ready", false);              // alive but idle
  run(5, "claude", "", "failed", true);               // never got a session id
  run(6, "grok", "c6", "working", true);              // ended while its state said working
  session("claude:p1", "", "Parent from the program");
  session("claude:c1", "Named by the person", "Named by the program");
  session("codex:c2", "", "");
  usage("u1", "claude:p1", "", 104, 50);
  usage("u2", "claude:p1", "a1", 14, std::nullopt);  // the subagent's call counts as the session's
  usage("u3", "claude:c1", "", 1004, 700);
  usage("u4", "codex:c2", "", 24, 3);
  usage("u5", "claude:elsewhere", "", 99, 99);
  sql("INSERT INTO subagents(session_id, agent_id, provider, kind, name, model, tail, file_mtime, started_ms, last_ms) "
      "VALUES ('claude:p1', 'a1', 'claude', 'Explore', 'look around', 'haiku', 'end', 5, 2000, 3000)");
  helper({10, "claude:g0", 1, "claude", "Grand helper", "b", "working", true, "", std::nullopt});
  helper({11, "claude:p1", 2, "claude", "Asker", "Find the failing test.", "working", true, "", std::nullopt});
  helper({12, "claude:p1", 4, "codex", "Idle", "Tidy the notes.", "working", false,
          R"({"tools":3,"commands":1,"files":["a.txt"]})", 9000});
  helper({13, "claude:p1", std::nullopt, "grok", "Not yet", "Wait for it.", "working", true, "", std::nullopt});
  helper({14, "claude:p1", 5, "claude", "Gone", "Go away.", "gone", false, "{not json", 9100});
  helper({15, "claude:p1", 6, "grok", "Stopped", "Stop me.", "stopped", false, "", 9200});
  helper({16, "claude:p1", 6, "grok", "Misspelt", "Spell it.", "finsihed", false, "", 9300});
  helper({17, "claude:other", std::nullopt, "claude", "Not ours", "x", "working", true, "", std::nullopt});
  ASSERT_TRUE(settings_set(*db_, "helpers.way", "sessions"));
  ASSERT_TRUE(settings_set(*db_, "helpers.most", "5"));
  ASSERT_TRUE(settings_set(*db_, "helpers.nested", "on"));

  const Json golden = Json::parse(test::read_file(test::source_dir() + "/engine/helper_sessions/testdata/helpers_tree.json"));
  EXPECT_EQ(tree("claude:p1").dump(2), golden.dump(2));
}

TEST_F(HelpersTree, LoneSessionHasNoHelpersAndTheDefaultSettings) {
  usage("u1", "codex:s1", "", 10, 7);
  const Json t = tree("codex:s1");
  EXPECT_EQ(t.dump(), R"({"opened_by":null,"helpers":[],"subagents":[],)"
                      R"("usage":{"own":{"calls":1,"tokens":10,"cost_micro":7},)"
                      R"("with_helpers":{"calls":1,"tokens":10,"cost_micro":7}},"way":"mixed","most":3,"nested":false})");
}

// Only the helper look-ups split the key: the usage is that of the whole text.
TEST_F(HelpersTree, KeyWithoutColonLooksUpClaudeHelpers) {
  helper({1, "claude:p9", std::nullopt, "claude", "h", "b", "working", true, "", std::nullopt});
  usage("u1", "p9", "", 10, 1);
  usage("u2", "claude:p9", "", 20, 2);
  const Json t = tree("p9");
  ASSERT_EQ(t["helpers"].size(), 1u);
  EXPECT_EQ(t["usage"]["own"]["tokens"], 10);
}

TEST_F(HelpersTree, NestedIsOnOnlyForTheExactWord) {
  const struct {
    const char* stored;
    bool nested;
  } cases[] = {{"on", true}, {"On", false}, {" on", false}, {"on ", false}, {"off", false}, {"", false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(settings_set(*db_, "helpers.nested", c.stored));
    EXPECT_EQ(tree("claude:s")["nested"], c.nested) << '"' << c.stored << '"';
  }
}

TEST_F(HelpersTree, BriefIsCutAtSixHundredCharacters) {
  const struct {
    std::string brief;
    std::string shown;
  } cases[] = {
      {std::string(601, 'a'), std::string(600, 'a')},
      {std::string(600, 'a'), std::string(600, 'a')},
  };
  std::string wide, wide_cut;
  for (int i = 0; i < 601; ++i) wide += "\u0628";  // two bytes each
  wide_cut = wide.substr(0, 1200);
  int64_t id = 0;
  for (const auto& c : cases) helper({++id, "claude:p", std::nullopt, "claude", "h", c.brief, "working", true, "", {}});
  helper({++id, "claude:p", std::nullopt, "claude", "h", wide, "working", true, "", {}});
  const Json t = tree("claude:p");
  ASSERT_EQ(t["helpers"].size(), 3u);
  EXPECT_EQ(t["helpers"][0]["brief"], cases[0].shown);
  EXPECT_EQ(t["helpers"][1]["brief"], cases[1].shown);
  EXPECT_EQ(t["helpers"][2]["brief"], wide_cut);
}

// Runs that have no session id yet share the empty one; none of them owns the others' helpers.
TEST_F(HelpersTree, EmptySessionIdHasNoHelpersAndNoOpener) {
  run(1, "claude", "", "working", false);
  helper({1, "claude:", 1, "claude", "h", "b", "working", true, "", std::nullopt});
  auto rows = helpers_of_parent(*db_, "claude", "");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  auto opener = helper_of_child(*db_, "claude", "");
  ASSERT_TRUE(opener);
  EXPECT_FALSE(*opener);
  EXPECT_TRUE(tree("claude:")["helpers"].empty());
}

}  // namespace
}  // namespace tv
