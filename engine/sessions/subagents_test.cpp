#include "engine/sessions/subagents.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "engine/store/db.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

class Subagents : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
  }

  static void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }

  /// A Claude Code subagent transcript with the lines given and its record.
  UsageLogFile transcript(const std::string& agent, const std::string& lines, int64_t mtime = 1000) {
    UsageLogFile f;
    f.path = dir_.file("projects/-app/sess-1/subagents/agent-" + agent + ".jsonl");
    write(f.path, lines);
    f.session_id = "sess-1";
    f.agent_id = agent;
    f.size = fs::file_size(f.path);
    f.mtime_ms = mtime;
    return f;
  }

  std::string row(const std::string& sql) {
    auto c = db_->lock();
    auto st = c->query(sql);
    EXPECT_TRUE(st) << st.error().display();
    if (!st || !st->step().value_or(false)) return "none";
    return st->text(0);
  }

  test::TempDb dir_{"data"};
  std::shared_ptr<Db> db_;
};

std::string line(const Json& j) { return j.dump() + "\n"; }

Json assistant(const char* stop, bool tool, const char* ts = "2025-03-01T10:00:05.000Z") {
  Json content = Json::array({{{"type", "text"}, {"text", "x"}}});
  if (tool) content.push_back({{"type", "tool_use"}, {"id", "t"}, {"name", "Read"}, {"input", Json::object()}});
  return {{"type", "assistant"},
          {"timestamp", ts},
          {"message", {{"model", "claude-haiku-4-5"}, {"stop_reason", stop}, {"content", content}}}};
}

TEST_F(Subagents, ClaudeTailFromTheLastWholeLine) {
  const Json first{{"type", "user"}, {"timestamp", "2025-03-01T10:00:00.000Z"}};
  Json api_error = assistant("end_turn", false);
  api_error["isApiErrorMessage"] = true;
  struct Case {
    const char* name;
    std::string lines;
    const char* tail;
  };
  const Case cases[] = {
      {"end", line(first) + line(assistant("end_turn", false)), "end"},
      {"tool", line(first) + line(assistant("end_turn", true)), ""},
      // Bookkeeping lines written after the last message say nothing of how it ended.
      {"bookkeeping",
       line(first) + line(assistant("end_turn", false)) +
           line({{"type", "attachment"}, {"timestamp", "2025-03-01T10:00:09.000Z"}, {"attachment", {{"type", "date"}}}}) +
           line({{"type", "api-request-blob"}, {"message", nullptr}}),
       "end"},
      {"error", line(first) + line(api_error), "error"},
      // A line still being written does not count: the one before it does.
      {"half", line(first) + line(assistant("max_tokens", false)) + R"({"type":"assist)", "end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stored = claude_subagent_store(*db_, transcript(c.name, c.lines));
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_TRUE(*stored);
    EXPECT_EQ(row(std::string("SELECT tail || '|' || started_ms || '|' || last_ms || '|' || model FROM subagents "
                              "WHERE session_id='claude:sess-1' AND agent_id='") + c.name + "'"),
              std::string(c.tail) + "|1740823200000|1740823205000|claude-haiku-4-5");
  }
}

TEST_F(Subagents, ClaudeMetaFileAndUpdates) {
  const std::string lines = line({{"type", "user"}, {"timestamp", "2025-03-01T10:00:00.000Z"}}) +
                            line(assistant("end_turn", false));
  UsageLogFile f = transcript("a1", lines);
  write(fs::path(f.path).replace_filename("agent-a1.meta.json").string(),
        R"({"description":"Find the tests","model":"claude-opus-4-1","agentType":"Explore","effort":"high",)"
        R"("requestShape":"background","spawnDepth":2,"parentAgentId":"a0","toolUseId":"toolu_9"})");
  ASSERT_TRUE(claude_subagent_store(*db_, f).value_or(false));
  const std::string all = "SELECT kind || '|' || name || '|' || model || '|' || effort || '|' || background || '|' || "
                          "depth || '|' || parent_agent || '|' || tool_use_id || '|' || tail FROM subagents";
  EXPECT_EQ(row(all), "Explore|Find the tests|claude-opus-4-1|high|1|2|a0|toolu_9|end");
  // The same size and time: nothing read, no change. The files are moved away meanwhile: a
  // read would find no last line and change the tail.
  const std::string aside = f.path + ".aside", meta = fs::path(f.path).replace_filename("agent-a1.meta.json").string();
  fs::rename(f.path, aside);
  fs::rename(meta, meta + ".aside");
  EXPECT_EQ(claude_subagent_store(*db_, f).value_or(true), false);
  EXPECT_EQ(row(all), "Explore|Find the tests|claude-opus-4-1|high|1|2|a0|toolu_9|end");
  fs::rename(aside, f.path);
  fs::rename(meta + ".aside", meta);
  // The file grows by a line that is no end: the tail changes. Empty texts keep the stored
  // ones, an empty parent clears it, and the background and depth take their defaults.
  f = transcript("a1", lines + line({{"type", "user"}, {"timestamp", "2025-03-01T10:00:09.000Z"}}), 2000);
  write(fs::path(f.path).replace_filename("agent-a1.meta.json").string(), R"({"description":"","parentAgentId":""})");
  EXPECT_EQ(claude_subagent_store(*db_, f).value_or(false), true);
  EXPECT_EQ(row(all), "Explore|Find the tests|claude-opus-4-1|high|0|1||toolu_9|");
  EXPECT_EQ(row("SELECT started_ms || '|' || last_ms FROM subagents"), "1740823200000|1740823209000");
}

TEST_F(Subagents, CodexSubagentSessionsLinkToTheirParent) {
  struct Case {
    const char* name;
    Json payload;
    const char* parent;  // "" when none is given back
    const char* row;     // "none" when no row is written
  };
  const Case cases[] = {
      {"spawned",
       {{"source", {{"subagent", {{"thread_spawn", {{"parent_thread_id", "p1"}, {"agent_path", "team/code_reviewer"},
                                                    {"agent_nickname", "Scout"}, {"depth", 2}}}}}}}},
       "codex:p1", "codex:p1|thread_spawn|code reviewer (Scout)|2"},
      {"no nickname",
       {{"source", {{"subagent", {{"thread_spawn", {{"parent_thread_id", "p2"}, {"agent_path", "code_reviewer"},
                                                    {"depth", 2.5}}}}}}}},
       "codex:p2", "codex:p2|thread_spawn|code reviewer|1"},
      {"path ends in a slash",
       {{"agent_nickname", "Scout"},
        {"source", {{"subagent", {{"thread_spawn", {{"parent_thread_id", "p3"}, {"agent_path", "team/"}}}}}}}},
       "codex:p3", "codex:p3|thread_spawn|Scout|1"},
      {"guardian", {{"parent_thread_id", "p4"}}, "", "codex:p4|guardian||1"},
      {"no parent", {{"originator", "codex_exec"}}, "", "none"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string native = "child-" + std::to_string(++n);
    const std::string path = dir_.file("codex/" + native + ".jsonl");
    write(path, line({{"type", "session_meta"}, {"payload", c.payload}}));
    auto parent = subagent_session_link(*db_, Provider::codex, native, path);
    ASSERT_TRUE(parent) << parent.error().display();
    EXPECT_EQ(parent->value_or(""), c.parent);
    EXPECT_EQ(row("SELECT session_id || '|' || kind || '|' || name || '|' || depth FROM subagents WHERE "
                  "child_session='codex:" + native + "'"),
              c.row);
  }
  auto claude = subagent_session_link(*db_, Provider::claude, "x", dir_.file("codex/child-1.jsonl"));
  ASSERT_TRUE(claude);
  EXPECT_FALSE(*claude);
}

TEST_F(Subagents, GrokSubagentFoundByItsMetaFile) {
  // sessions/<project>/<parent>/subagents/<child>/meta.json names no parent: the folder does.
  const std::string project = dir_.file("grok/sessions/%2Fwork");
  write(project + "/parent-1/subagents/child-1/meta.json", R"({"subagent_type":"","description":"Look around"})");
  const std::string log = project + "/child-1/updates.jsonl";
  write(log, "");
  auto parent = subagent_session_link(*db_, Provider::grok, "child-1", log);
  ASSERT_TRUE(parent) << parent.error().display();
  EXPECT_EQ(parent->value_or(""), "grok:parent-1");
  EXPECT_EQ(row("SELECT kind || '|' || name || '|' || child_session FROM subagents"), "subagent|Look around|grok:child-1");
}

}  // namespace
}  // namespace tv
