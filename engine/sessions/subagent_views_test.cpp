#include "engine/sessions/subagent_views.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "engine/sessions/rescan.h"
#include "engine/store/db.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

std::string views_line(int n, bool with_tool) {
  const bool user = n % 2 == 1;
  Json content = "message " + std::to_string(n);
  if (with_tool)
    content = Json::array({{{"type", "text"}, {"text", "message " + std::to_string(n)}},
                           {{"type", "tool_use"}, {"id", "t" + std::to_string(n)}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}});
  return Json{{"type", user ? "user" : "assistant"},
              {"isSidechain", true},
              {"sessionId", "s1"},
              {"agentId", "a1"},
              {"uuid", "u" + std::to_string(n)},
              {"timestamp", "2025-03-01T10:00:" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ".000Z"},
              {"message",
               {{"role", user ? "user" : "assistant"},
                {"model", "claude-haiku-4-5"},
                {"stop_reason", user ? Json(nullptr) : Json(with_tool ? "tool_use" : "end_turn")},
                {"content", content}}}}
             .dump() +
         "\n";
}

class SubagentViews : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
    transcript_ = dir_.file("claude/projects/p/s1/subagents/agent-a1.jsonl");
    fs::create_directories(fs::path(transcript_).parent_path());
    std::ofstream out(transcript_, std::ios::binary);
    // Ten messages; the assistant's 6th and 8th carry a tool call each.
    for (int n = 1; n <= 10; ++n) out << views_line(n, n == 6 || n == 8);
    out.close();
    std::ofstream(dir_.file("claude/projects/p/s1/subagents/agent-a1.meta.json"))
        << R"({"description":"Find the tests","agentType":"Explore","toolUseId":"toolu_9"})";
    ASSERT_TRUE(session_files_rescan(*db_, {transcript_}));
  }

  std::vector<int64_t> seqs(const Json& page) {
    std::vector<int64_t> out;
    for (const auto& m : page["messages"]) out.push_back(m["seq"].get<int64_t>());
    return out;
  }

  Json page(int64_t limit, std::optional<int64_t> before) {
    auto r = subagent_transcript(*db_, "claude:s1", "a1", limit, before, 0);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : Json();
  }

  test::TempDb dir_{"data"};
  test::ScopedEnv claude_home_{"CLAUDE_CONFIG_DIR", dir_.file("claude")};
  test::ScopedEnv codex_home_{"CODEX_HOME", dir_.file("codex")};
  test::ScopedEnv grok_home_{"GROK_HOME", dir_.file("grok")};
  std::shared_ptr<Db> db_;
  std::string transcript_;
};

TEST_F(SubagentViews, TheListShowsTheSubagentWithItsStateAndLeavesGuardiansOut) {
  ASSERT_TRUE(db_->lock()->exec(
      "INSERT INTO subagents(session_id, agent_id, provider, kind, child_session) "
      "VALUES('claude:s1', 'g1', 'codex', 'guardian', ''), ('claude:s1', 'c1', 'codex', 'thread_spawn', 'codex:gone')"));
  auto list = session_subagents_list(*db_, "claude:s1", 0);
  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(list->size(), 2u) << list->dump();
  const Json& a = (*list)[0].value("agent", "") == "a1" ? (*list)[0] : (*list)[1];
  const Json& c = (*list)[0].value("agent", "") == "c1" ? (*list)[0] : (*list)[1];
  EXPECT_EQ(a["name"], "Find the tests");
  EXPECT_EQ(a["kind"], "Explore");
  EXPECT_EQ(a["state"], "finished");  // the last line ended the turn
  EXPECT_EQ(a["session"], nullptr);
  EXPECT_EQ(a["last_ms"], 1740823210000);
  EXPECT_EQ(c["state"], "stopped");  // its own session is unknown
  EXPECT_EQ(c["session"], "codex:gone");
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "provider", "kind", "name", "model", "effort", "background", "depth",
                                            "parent_agent", "session", "state", "started_ms", "last_ms", "usage"}));

  // A subagent with a session of its own answers its card alone.
  auto own = subagent_transcript(*db_, "claude:s1", "c1", 10, std::nullopt, 0);
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)["total"], 0);
  EXPECT_EQ((*own)["messages"], Json::array());
  auto none = subagent_transcript(*db_, "claude:s1", "zz", 10, std::nullopt, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "this session has no such subagent: zz");
}

TEST_F(SubagentViews, PagesOfTheConversationByLimitAndBefore) {
  const struct {
    int64_t limit;
    std::optional<int64_t> before;
    std::vector<int64_t> seqs;
  } cases[] = {
      {3, std::nullopt, {8, 9, 10}},
      {3, 8, {5, 6, 7}},
      {3, 2, {1}},
      {3, 0, {}},
      {3, 50, {8, 9, 10}},
      {0, std::nullopt, {10}},
      {5000, std::nullopt, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const auto& c : cases) {
    Json p = page(c.limit, c.before);
    EXPECT_EQ(seqs(p), c.seqs) << c.limit << " " << c.before.value_or(-1);
    EXPECT_EQ(p["total"], 10);
  }
  // The steps of the window 8 to 10 are those after messages 7 to 10: the 8th's, not the 6th's.
  Json last = page(3, std::nullopt);
  ASSERT_EQ(last["steps"].size(), 1u) << last["steps"].dump();
  EXPECT_EQ(last["steps"][0]["after"], 8);
  EXPECT_EQ(last["steps"][0]["kind"], "command");
  EXPECT_EQ(last["steps"][0]["failed"], false);
  EXPECT_EQ(last["messages"][0]["attachments"], Json::array());
}

TEST_F(SubagentViews, AnUnchangedTranscriptIsParsedOnceAndAGoneOneIsSaid) {
  page(3, std::nullopt);
  const uint64_t parses = subagent_transcript_parses();
  page(3, 8);
  EXPECT_EQ(subagent_transcript_parses(), parses);
  std::ofstream(transcript_, std::ios::app | std::ios::binary) << views_line(11, false);
  EXPECT_EQ(page(3, std::nullopt)["total"], 11);
  EXPECT_EQ(subagent_transcript_parses(), parses + 1);

  fs::remove(transcript_);
  auto gone = subagent_transcript(*db_, "claude:s1", "a1", 3, std::nullopt, 0);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().display().starts_with("the file of this subagent is gone: " + transcript_ + " ("))
      << gone.error().display();
}

}  // namespace
}  // namespace tv
