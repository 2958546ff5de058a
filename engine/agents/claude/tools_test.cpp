#include "engine/agents/claude/tools.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/run/store.h"
#include "engine/store/project_keys.h"
#include "engine/store/db.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

// An assistant line with the tool uses (id, name, input), as the program writes it.
ClaudeMessage said_line(const std::vector<std::tuple<std::string, std::string, Json>>& uses,
                        const Json& parent = nullptr) {
  Json content = Json::array();
  for (const auto& [id, name, input] : uses) {
    content.push_back({{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}});
  }
  Json line = {{"type", "assistant"},
               {"message", {{"role", "assistant"}, {"content", content}}},
               {"parent_tool_use_id", parent}};
  return claude_event_parse(line.dump());
}

ClaudeMessage result_line(const std::string& id, bool is_error, const Json& outcome = nullptr) {
  Json line = {{"type", "user"},
               {"message",
                {{"role", "user"},
                 {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"is_error", is_error}}})}}}};
  if (!outcome.is_null()) line["tool_use_result"] = outcome;
  return claude_event_parse(line.dump());
}

// A run, a temp project folder and the driver's state; the two steps as the driver makes
// them, with the work after the lock done at once.
struct Fixture {
  test::TempDb dir;
  std::shared_ptr<Db> db;
  int64_t run_id = 0;
  ClaudeToolsState state;
  std::optional<std::string> prompt = "p1";

  Fixture() {
    db = dir.db();
    std::filesystem::create_directory(project());
    auto id = run_insert(*db, "claude", "s1", "r", project(), "stream", "/bin/claude");
    EXPECT_TRUE(id);
    run_id = *id;
  }
  std::string project() const { return dir.file("proj"); }
  std::string in_project(const std::string& name) const { return project() + "/" + name; }

  void said(const ClaudeMessage& m) {
    ASSERT_NE(m.as<ClaudeMessage::Said>(), nullptr);
    ClaudeToolsWork w = claude_tools_said(state, *m.as<ClaudeMessage::Said>(), m.raw.get(), project(), std::nullopt);
    claude_tools_after(*db, run_id, w, prompt);
  }
  void result(const ClaudeMessage& m) {
    ASSERT_NE(m.as<ClaudeMessage::ToolResult>(), nullptr);
    ClaudeToolsWork w = claude_tools_result(state, *m.as<ClaudeMessage::ToolResult>(), m.raw.get(), "s1", prompt);
    claude_tools_after(*db, run_id, w, prompt);
  }
  std::vector<Json> events(std::string_view kind) {
    std::vector<Json> out;
    auto page = run_events_page_visible(*db, run_id, 0);
    EXPECT_TRUE(page);
    for (const RunEvent& e : *page) {
      if (e.kind == kind) out.push_back(Json::parse(e.body));
    }
    return out;
  }
  int64_t changes() {
    auto c = db->lock();
    auto st = c->prepare("SELECT count(*) FROM instr_changes");
    EXPECT_TRUE(st && st->step().value_or(false));
    return st->int64(0);
  }
};

// A file tool or shell command that changes an instruction file, with an ok or error result.
TEST(ClaudeToolsInstr, ChangeRecordedOnlyWhenTheCallSucceeded) {
  struct Row {
    std::string name;
    std::string file;
    bool error;
    int rows;
  };
  const Row rows[] = {
      {"Write", "CLAUDE.md", false, 1}, {"Write", "CLAUDE.md", true, 0}, {"Bash", "AGENTS.md", false, 1},
      {"Bash", "AGENTS.md", true, 0},   {"Edit", "README.md", false, 0}, {"PowerShell", "AGENTS.md", false, 1},
  };
  for (const Row& r : rows) {
    Fixture f;
    const std::string path = f.in_project(r.file);
    test::write_file(path, "before\n");
    Json input;
    if (r.name == "Bash") {
      input = {{"command", "echo more >> " + r.file}};
    } else if (r.name == "PowerShell") {
      input = {{"command", "Add-Content -Path " + r.file + " -Value more"}};
    } else {
      input = {{"file_path", path}, {"content", "after\n"}};
    }
    f.said(said_line({{"toolu_1", r.name, input}}));
    test::write_file(path, "before\nmore\n");  // what the tool did
    f.result(result_line("toolu_1", r.error));

    SCOPED_TRACE(r.name + " " + r.file + (r.error ? " error" : " ok"));
    EXPECT_EQ(f.changes(), r.rows);
    auto events = f.events("instr_changed");
    ASSERT_EQ(events.size(), static_cast<size_t>(r.rows));
    if (r.rows == 1) {
      EXPECT_EQ(events[0], (Json{{"path", path}, {"tool", r.name}}));
      auto c = f.db->lock();
      auto st = c->query("SELECT existed, before, after, native_id, tool_use_id FROM instr_changes WHERE path_key=?1",
                         project_path_key(path));
      ASSERT_TRUE(st && st->step().value_or(false));
      EXPECT_EQ(st->int64(0), 1);
      EXPECT_EQ(st->blob(1), "before\n");
      EXPECT_EQ(st->blob(2), "before\nmore\n");
      EXPECT_EQ(st->text(3), "s1");
      EXPECT_EQ(st->text(4), "toolu_1");
    }
    EXPECT_TRUE(f.state.pending_instr.empty());
  }
}

TEST(ClaudeToolsInstr, HookStoredRowIsFilledInOnce) {
  Fixture f;
  const std::string path = f.in_project("CLAUDE.md");
  test::write_file(path, "old\n");
  {
    auto c = f.db->lock();
    ASSERT_TRUE(c->run("INSERT INTO instr_changes(path, path_key, native_id, tool, tool_use_id, at, after) "
                       "VALUES(?1, ?2, 's1', 'Edit', 'toolu_h', 't', 'new\n')",
                       path, project_path_key(path)));
  }
  f.said(said_line({{"toolu_h", "Edit", {{"file_path", path}}}}));
  f.result(result_line("toolu_h", false));
  // The same call seen again (a replayed line) finds the row complete.
  f.said(said_line({{"toolu_h", "Edit", {{"file_path", path}}}}));
  f.result(result_line("toolu_h", false));

  EXPECT_EQ(f.changes(), 1);
  EXPECT_EQ(f.events("instr_changed").size(), 1u);
  auto c = f.db->lock();
  auto st = c->prepare("SELECT existed, before FROM instr_changes");
  ASSERT_TRUE(st && st->step().value_or(false));
  EXPECT_EQ(st->int64(0), 1);
  EXPECT_EQ(st->blob(1), "old\n");
}

TEST(ClaudeToolsInstr, NewFileRecordedAsCreatedAndSubagentCallsCount) {
  Fixture f;
  const std::string path = f.in_project("sub/AGENTS.md");
  f.said(said_line({{"toolu_a", "Write", {{"file_path", "sub/AGENTS.md"}}}}, "toolu_parent"));
  std::filesystem::create_directory(f.in_project("sub"));
  test::write_file(path, "made\n");
  f.result(result_line("toolu_a", false));
  auto events = f.events("instr_changed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["path"], path);
  auto c = f.db->lock();
  auto st = c->prepare("SELECT existed, before IS NULL, after FROM instr_changes");
  ASSERT_TRUE(st && st->step().value_or(false));
  EXPECT_EQ(st->int64(0), 0);
  EXPECT_EQ(st->int64(1), 1);
  EXPECT_EQ(st->blob(2), "made\n");
}

TEST(ClaudeToolsTodos, TodoWriteOfTheMainAgentOnly) {
  Fixture f;
  const Json todos = Json::array({{{"content", "a"}, {"activeForm", "Doing a"}, {"status", "pending"}}});
  f.said(said_line({{"toolu_t", "TodoWrite", {{"todos", todos}}}}, "toolu_parent"));
  EXPECT_TRUE(f.events("todos").empty());
  f.said(said_line({{"toolu_t2", "TodoWrite", {{"todos", "not a list"}}}}));
  EXPECT_TRUE(f.events("todos").empty());
  f.said(said_line({{"toolu_t3", "TodoWrite", {{"todos", todos}}}}));
  auto events = f.events("todos");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Json{{"prompt", "p1"}, {"todos", todos}}));
}

TEST(ClaudeToolsTodos, TaskCreateThenUpdates) {
  Fixture f;
  f.said(said_line({{"c1", "TaskCreate", {{"subject", "Write tests"}, {"activeForm", "Writing tests"}}}}));
  f.result(result_line("c1", false, {{"task", {{"id", "1"}, {"subject", "ignored"}}}}));
  f.said(said_line({{"u1", "TaskUpdate", {{"taskId", "1"}, {"status", "in_progress"}}}}));
  f.result(result_line("u1", false, {{"success", true}}));
  auto events = f.events("todos");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["todos"],
            Json::parse(R"([{"content":"Write tests","activeForm":"Writing tests","status":"pending"}])"));
  EXPECT_EQ(events[1]["todos"],
            Json::parse(R"([{"content":"Write tests","activeForm":"Writing tests","status":"in_progress"}])"));
  EXPECT_EQ(events[1]["prompt"], "p1");

  // A subject from the result, an unknown id, a refused update, a deletion.
  f.said(said_line({{"c2", "TaskCreate", {{"description", "x"}}}}));
  f.result(result_line("c2", false, {{"task", {{"id", "2"}, {"subject", "From result"}}}}));
  f.said(said_line({{"u2", "TaskUpdate", {{"status", "completed"}}}}));
  f.result(result_line("u2", false, {{"success", true}, {"taskId", "9"}}));
  f.said(said_line({{"u3", "TaskUpdate", {{"taskId", "1"}, {"status", "completed"}}}}));
  f.result(result_line("u3", false, {{"success", false}}));
  f.said(said_line({{"u4", "TaskUpdate", {{"taskId", "2"}}}}));
  f.result(result_line("u4", false, {{"statusChange", {{"from", "pending"}, {"to", "deleted"}}}}));
  events = f.events("todos");
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[2]["todos"][1]["content"], "From result");
  EXPECT_EQ(events[3]["todos"][2], Json::parse(R"({"content":"#9","activeForm":"","status":"completed"})"));
  EXPECT_EQ(events[4]["todos"],
            Json::parse(R"([{"content":"Write tests","activeForm":"Writing tests","status":"in_progress"},
                            {"content":"#9","activeForm":"","status":"completed"}])"));
}

TEST(ClaudeToolsTodos, NothingWithoutATaskIdOrAChange) {
  Fixture f;
  struct Row {
    std::string name;
    Json input, outcome;
  };
  const Row rows[] = {
      {"TaskCreate", {{"subject", "s"}}, {{"task", {{"id", 7}}}}},
      {"TaskCreate", {{"subject", "s"}}, nullptr},
      {"TaskUpdate", {{"taskId", 3}, {"status", "completed"}}, {{"success", true}}},
      {"TaskUpdate", {{"taskId", "gone"}, {"status", "deleted"}}, {{"success", true}}},
  };
  int n = 0;
  for (const Row& r : rows) {
    const std::string id = "t" + std::to_string(++n);
    f.said(said_line({{id, r.name, r.input}}));
    f.result(result_line(id, false, r.outcome));
  }
  EXPECT_TRUE(f.events("todos").empty());
  EXPECT_TRUE(f.state.todos.empty());
  EXPECT_TRUE(f.state.pending_tasks.empty());
}

TEST(ClaudeToolsTodos, SubagentTaskToolsAreNotFollowed) {
  Fixture f;
  f.said(said_line({{"c1", "TaskCreate", {{"subject", "inner"}}}}, "toolu_parent"));
  f.result(result_line("c1", false, {{"task", {{"id", "1"}}}}));
  EXPECT_TRUE(f.events("todos").empty());
  EXPECT_TRUE(f.state.todos.empty());
}

TEST(ClaudeToolsTodos, CompletedTasksOfEarlierPromptsAreLeftOut) {
  Fixture f;
  f.said(said_line({{"c1", "TaskCreate", {{"subject", "done"}}}, {"c2", "TaskCreate", {{"subject", "open"}}}}));
  f.result(result_line("c1", false, {{"task", {{"id", "1"}}}}));
  f.result(result_line("c2", false, {{"task", {{"id", "2"}}}}));
  f.said(said_line({{"u1", "TaskUpdate", {{"taskId", "1"}, {"status", "completed"}}}}));
  f.result(result_line("u1", false, {{"success", true}}));
  EXPECT_EQ(f.events("todos").back()["todos"].size(), 2u);  // done in this prompt: still shown

  f.prompt = "p2";
  f.said(said_line({{"c3", "TaskCreate", {{"subject", "next"}}}}));
  f.result(result_line("c3", false, {{"task", {{"id", "3"}}}}));
  auto last = f.events("todos").back();
  EXPECT_EQ(last["prompt"], "p2");
  EXPECT_EQ(last["todos"], Json::parse(R"([{"content":"open","activeForm":"","status":"pending"},
                                           {"content":"next","activeForm":"","status":"pending"}])"));
}

TEST(ClaudeToolsTodos, ListJsonTable) {
  const std::vector<TodoEntry> todos = {
      {"1", "a", "A", "completed", std::nullopt},
      {"2", "b", "", "completed", "p1"},
      {"3", "c", "", "in_progress", "p0"},
      {"4", "d", "", "completed", "p0"},
  };
  auto contents = [&](const std::optional<std::string>& prompt) {
    std::vector<std::string> out;
    for (const Json& item : session_tasks_json(todos, prompt)) out.push_back(item["content"].get<std::string>());
    return out;
  };
  EXPECT_EQ(contents(std::nullopt), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(contents("p1"), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(contents("p0"), (std::vector<std::string>{"c", "d"}));
  // Each item is {content, activeForm, status}, keys in that order.
  EXPECT_EQ(session_tasks_json(todos, "p1").dump(),
            R"([{"content":"b","activeForm":"","status":"completed"},)"
            R"({"content":"c","activeForm":"","status":"in_progress"}])");
}

TEST(ClaudeToolsTodos, NewSessionEmptiesTheList) {
  Fixture f;
  f.state.todos.push_back({"1", "a", "", "pending", "p1"});
  f.state.pending_tasks["x"] = {"TaskUpdate", JsonPart()};
  claude_tools_new_session(f.state);
  EXPECT_TRUE(f.state.todos.empty());
  EXPECT_EQ(f.state.pending_tasks.size(), 1u);
}

}  // namespace
}  // namespace tv
