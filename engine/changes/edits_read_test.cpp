#include "engine/changes/edits_read.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/base/json.h"
#include "engine/store/project_keys.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

const BeforeText kAbsent{BeforeText::Kind::absent, ""};

std::string line(const Json& j) { return j.dump() + "\n"; }

Json claude_use(const std::string& id, const std::string& name, Json input) {
  return Json{{"type", "assistant"},
              {"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}})}}}};
}

Json claude_result(const std::string& id, bool error, Json result = Json()) {
  Json j{{"type", "user"},
         {"message", {{"role", "user"}, {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"is_error", error}}})}}}};
  if (!result.is_null()) j["toolUseResult"] = result;
  return j;
}

class EditsRead : public ::testing::Test {
 protected:
  std::map<std::string, std::vector<EditOp>> read(const std::string& provider, const std::string& text,
                                                  const std::vector<std::string>& files) {
    test::write_file(dir.file("log.jsonl"), text);
    std::set<std::string> keys;
    for (const auto& f : files) keys.insert(project_path_key(folder() + "/" + f));
    return transcript_edits_read(dir.file("log.jsonl"), provider, folder(), keys);
  }
  std::string folder() const { return "/home/ada/proj"; }
  std::string key(const std::string& f) const { return project_path_key(folder() + "/" + f); }
  test::TempDir dir;
};

TEST_F(EditsRead, ClaudeCodeEditsWritesAndFailures) {
  std::string t;
  t += line(claude_use("t1", "Edit", {{"file_path", "/home/ada/proj/a.txt"}, {"old_string", "x"}, {"new_string", "y"}}));
  t += line(claude_result("t1", true));  // failed: dropped
  t += line(claude_use("t2", "Edit", {{"file_path", "a.txt"}, {"old_string", "p"}, {"new_string", "q"}, {"replace_all", true}}));
  t += line(claude_use("t3", "Edit", {{"file_path", "/home/ada/proj/other.txt"}, {"old_string", "1"}, {"new_string", "2"}}));
  t += line(claude_use("t4", "Write", {{"file_path", "/home/ada/proj/b.txt"}, {"content", "new"}}));
  t += line(claude_result("t4", false, {{"type", "update"}, {"filePath", "/home/ada/proj/b.txt"}, {"originalFile", "old"}}));
  t += line(claude_use("t5", "Write", {{"file_path", "/home/ada/proj/c.txt"}, {"content", "c"}}));
  t += line(claude_result("t5", false, {{"type", "create"}, {"filePath", "/home/ada/proj/c.txt"}}));
  // A result line that names no wanted file and carries no failure mark is not read.
  t += line(claude_use("t8", "Write", {{"file_path", "/home/ada/proj/e.txt"}, {"content", "e"}}));
  t += line(claude_result("t8", false, {{"type", "create"}}));
  t += line(claude_use("t6", "Write", {{"file_path", "/home/ada/proj/d.txt"}, {"content", "d"}}));
  Json multi = Json::array({{{"old_string", "1"}, {"new_string", "2"}}, {{"old_string", "3"}, {"new_string", "4"}, {"replace_all", true}},
                            {{"old_string", "5"}, {"new_string", "6"}}});
  t += line(claude_use("t7", "MultiEdit", {{"file_path", "/home/ada/proj/m.txt"}, {"edits", multi}}));
  t += "not json but names a.txt\n";
  auto got = read("claude", t, {"a.txt", "b.txt", "c.txt", "d.txt", "m.txt", "e.txt"});
  EXPECT_EQ(got[key("a.txt")], (std::vector<EditOp>{edit_replace("p", "q", true)}));
  EXPECT_EQ(got[key("b.txt")], (std::vector<EditOp>{edit_write("new", {BeforeText::Kind::text, "old"})}));
  EXPECT_EQ(got[key("c.txt")], (std::vector<EditOp>{edit_write("c", kAbsent)}));
  EXPECT_EQ(got[key("d.txt")], (std::vector<EditOp>{edit_write("d")}));
  EXPECT_EQ(got[key("e.txt")], (std::vector<EditOp>{edit_write("e")}));
  EXPECT_EQ(got[key("m.txt")], (std::vector<EditOp>{edit_replace("1", "2"), edit_replace("3", "4", true), edit_replace("5", "6")}));
  EXPECT_FALSE(got.contains(key("other.txt")));
  EXPECT_EQ(got.size(), 6u);
}

TEST_F(EditsRead, CodexPatchesAndScripts) {
  const std::string patch1 =
      "*** Begin Patch\n*** Update File: src/a.rs\n@@ fn a\n ctx\n-x\n+y\n@@ fn b\n-p\n+q\n*** Add File: n.txt\n+one\n+two\n"
      "*** Delete File: gone.txt\n*** Update File: moved.txt\n*** Move to: there.txt\n@@\n-a\n+b\n*** End Patch\n";
  Json l1{{"type", "response_item"}, {"payload", {{"type", "custom_tool_call"}, {"name", "apply_patch"}, {"input", patch1}}}};
  const std::string script =
      "await tools.apply_patch(\"*** Begin Patch\\n*** Update File: src/a.rs\\n@@\\n-y\\n+z\\n*** End Patch\");\n"
      "await tools.apply_patch({input: '*** Begin Patch\\n*** Add File: s.txt\\n+s\\n*** End Patch'});";
  Json l2{{"type", "response_item"}, {"payload", {{"type", "custom_tool_call"}, {"name", "exec"}, {"input", script}}}};
  Json args{{"patch", "*** Begin Patch\n*** Update File: /abs/f.txt\n@@\n-1\n+2\n*** End Patch"}};
  Json l3{{"type", "response_item"}, {"payload", {{"type", "function_call"}, {"name", "apply_patch"}, {"arguments", args.dump()}}}};
  Json l4{{"type", "event_msg"}, {"payload", {{"type", "custom_tool_call"}, {"name", "apply_patch"}, {"input", patch1}}}};
  auto got = read("codex", line(l1) + line(l2) + line(l3) + line(l4), {"src/a.rs", "n.txt", "gone.txt", "moved.txt", "there.txt", "s.txt"});
  EXPECT_EQ(got[key("src/a.rs")], (std::vector<EditOp>{edit_replace("ctx\nx", "ctx\ny"), edit_replace("p", "q"), edit_replace("y", "z")}));
  EXPECT_EQ(got[key("n.txt")], (std::vector<EditOp>{edit_write("one\ntwo\n", kAbsent)}));
  EXPECT_EQ(got[key("gone.txt")], (std::vector<EditOp>{edit_remove()}));
  EXPECT_EQ(got[key("s.txt")], (std::vector<EditOp>{edit_write("s\n", kAbsent)}));
  EXPECT_FALSE(got.contains(key("moved.txt")));
  EXPECT_FALSE(got.contains(key("there.txt")));
  std::set<std::string> abs{project_path_key("/abs/f.txt")};
  test::write_file(dir.file("c.jsonl"), line(l3));
  EXPECT_EQ(transcript_edits_read(dir.file("c.jsonl"), "codex", folder(), abs)[*abs.begin()], (std::vector<EditOp>{edit_replace("1", "2")}));
}

TEST_F(EditsRead, GrokWritesReplacesAndFailures) {
  auto call = [](const std::string& id, const std::string& tool, Json raw) {
    return Json{{"method", "session/update"},
                {"params", {{"update", {{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"title", tool}, {"rawInput", raw}}}}}};
  };
  auto update = [](const std::string& id, const std::string& status, Json content = Json::array(), Json raw_output = Json()) {
    Json u{{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", status}, {"content", content}};
    if (!raw_output.is_null()) u["rawOutput"] = raw_output;
    return Json{{"method", "session/update"}, {"params", {{"update", u}}}};
  };
  std::string t;
  t += line(call("g1", "write", {{"file_path", "w.txt"}, {"content", "hello"}}));
  t += line(update("g1", "failed"));
  t += line(call("g2", "write", {{"file_path", "n.txt"}, {"content", "fresh"}}));
  t += line(update("g2", "completed", Json::array({{{"type", "content"}}, {{"type", "diff"}, {"path", "/home/ada/proj/n.txt"}, {"oldText", ""}, {"newText", "fresh"}}})));
  t += line(call("g3", "write", {{"file_path", "o.txt"}, {"content", "two"}}));
  t += line(update("g3", "completed", Json::array({{{"type", "diff"}, {"path", "/home/ada/proj/o.txt"}, {"oldText", "one"}}})));
  t += line(call("g4", "search_replace", {{"file_path", "o.txt"}, {"old_string", "tw"}, {"new_string", "TW"}, {"replace_all", "yes"}}));
  t += line(update("g4", "completed", Json::array({{{"type", "diff"}, {"oldText", "ignored"}}}), {{"type", "SearchReplace"}}));
  auto got = read("grok", t, {"w.txt", "n.txt", "o.txt"});
  EXPECT_FALSE(got.contains(key("w.txt")));
  EXPECT_EQ(got[key("n.txt")], (std::vector<EditOp>{edit_write("fresh", kAbsent)}));
  EXPECT_EQ(got[key("o.txt")], (std::vector<EditOp>{edit_write("two", {BeforeText::Kind::text, "one"}), edit_replace("tw", "TW")}));
}

TEST_F(EditsRead, LinesAreParsedOnlyWhenTheyNameAWantedFile) {
  // A name in capitals is still found in the line; the same name in another case is another
  // file, and a path with another key is not wanted.
  std::string t = line(claude_use("t1", "Edit", {{"file_path", "/home/ada/proj/READ.ME"}, {"old_string", "a"}, {"new_string", "b"}}));
  t += line(claude_use("t2", "Edit", {{"file_path", "/home/ada/proj/x/../READ.ME"}, {"old_string", "c"}, {"new_string", "d"}}));
  t += line(claude_use("t3", "Edit", {{"file_path", "/home/ada/proj/read.me"}, {"old_string", "e"}, {"new_string", "f"}}));
  auto got = read("claude", t, {"READ.ME"});
  EXPECT_EQ(got[key("READ.ME")], (std::vector<EditOp>{edit_replace("a", "b")}));
  EXPECT_FALSE(got.contains(key("read.me")));
  EXPECT_TRUE(transcript_edits_read(dir.file("missing.jsonl"), "claude", folder(), {key("READ.ME")}).empty());
}

TEST(ToolPathResolve, RelativeJoinsAbsoluteStays) {
  EXPECT_EQ(tool_path_resolve("/p", "a/b.txt"), "/p/a/b.txt");
  EXPECT_EQ(tool_path_resolve("/p", "/q/b.txt"), "/q/b.txt");
}

}  // namespace
}  // namespace tv
