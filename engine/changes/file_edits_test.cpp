#include "engine/changes/file_edits.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/base/json.h"
#include "engine/changes/session_fixture.h"

namespace tv {
namespace {

TEST(EditsUndo, Table) {
  using Text = std::optional<std::string>;
  struct Case {
    const char* what;
    Text now;
    std::vector<EditOp> ops;
    std::optional<Text> before;  // none: cannot be undone
  };
  const EditOp del = edit_remove();
  const Case cases[] = {
      {"created and kept", "hi\n", {edit_write("hi\n", {BeforeText::Kind::absent, ""})}, Text{}},
      {"write over a known text", "b", {edit_write("b", {BeforeText::Kind::text, "a\r\nz"})}, Text{"a\nz"}},
      {"write without a record", "b", {edit_write("b", {})}, std::nullopt},
      {"first only", "bar bar", {edit_replace("foo", "bar")}, Text{"foo bar"}},
      {"all", "bar bar", {edit_replace("foo", "bar", true)}, Text{"foo foo"}},
      {"cut out", "ab", {edit_replace("x", "")}, std::nullopt},
      {"new text nowhere", "ab", {edit_replace("x", "q")}, std::nullopt},
      {"file gone", Text{}, {edit_replace("x", "y")}, std::nullopt},
      {"deleted", Text{}, {del}, std::nullopt},
      {"crlf edits", "one\ntwo\n", {edit_replace("uno\r\n", "one\r\n")}, Text{"uno\ntwo\n"}},
      {"last first", "c", {edit_replace("a", "b"), edit_replace("b", "c")}, Text{"a"}},
  };
  for (const auto& c : cases) {
    auto got = edits_undo(c.now, c.ops);
    ASSERT_EQ(got.has_value(), c.before.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(*got, *c.before) << c.what;
    }
  }
}

TEST(TextFileLines, LimitsAndLineEnds) {
  test::TempDir dir;
  test::write_file(dir.file("a"), "one\r\ntwo\n\nthree");
  EXPECT_EQ(text_file_lines(dir.file("a")), (std::vector<std::string>{"one", "two", "", "three"}));
  test::write_file(dir.file("exact"), std::string(kLinesFileMost - 1, 'x') + "\n");
  auto exact = text_file_lines(dir.file("exact"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 1u);
  test::write_file(dir.file("big"), std::string(kLinesFileMost + 1, 'x'));
  EXPECT_FALSE(text_file_lines(dir.file("big")));
  test::write_file(dir.file("nul"), std::string("a\0b", 3));
  EXPECT_FALSE(text_file_lines(dir.file("nul")));
  EXPECT_FALSE(text_file_lines(dir.file("missing")));
  test::write_file(dir.file("empty"), "");
  EXPECT_EQ(text_file_lines(dir.file("empty")), std::vector<std::string>{});
}

std::string claude_line(const std::string& id, const std::string& name, const Json& input) {
  return Json{{"type", "assistant"},
              {"message", {{"content", Json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}})}}}}
             .dump() + "\n";
}

std::string claude_result_line(const std::string& id, const std::string& path, bool error, const char* type) {
  Json j{{"type", "user"}, {"message", {{"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"is_error", error}}})}}}};
  if (type) j["toolUseResult"] = {{"type", type}, {"filePath", path}};
  return j.dump() + "\n";
}

using SessionFileEdits = test::ChangesSession;

TEST_F(SessionFileEdits, RebuildsFromTheTranscript) {
  session_make("2026-01-01T00:00:00Z");
  std::string t;
  // created and still there
  t += claude_line("w1", "Write", {{"file_path", at("new.txt")}, {"content", "n\n"}});
  t += claude_result_line("w1", at("new.txt"), false, "create");
  // edited, then deleted by someone else
  t += claude_line("e1", "Edit", {{"file_path", at("gone.txt")}, {"old_string", "a"}, {"new_string", "b"}});
  // edited with CRLF line ends on disk
  t += claude_line("e2", "Edit", {{"file_path", at("crlf.txt")}, {"old_string", "one\n"}, {"new_string", "uno\n"}});
  // only failed edits
  t += claude_line("e3", "Edit", {{"file_path", at("failed.txt")}, {"old_string", "a"}, {"new_string", "b"}});
  t += claude_result_line("e3", at("failed.txt"), true, nullptr);
  // too big to rebuild
  t += claude_line("e4", "Edit", {{"file_path", at("big.txt")}, {"old_string", "a"}, {"new_string", "b"}});
  test::write_file(dir.file("log.jsonl"), t);
  test::write_file(at("new.txt"), "n\n");
  test::write_file(at("crlf.txt"), "uno\r\ntwo\r\n");
  test::write_file(at("failed.txt"), "b");
  test::write_file(at("big.txt"), "b" + std::string(5 * 1024 * 1024, 'x'));

  const std::vector<std::string> paths{at("new.txt"), at("gone.txt"), at("crlf.txt"), at("failed.txt"), at("big.txt"), at("new.txt")};
  auto got = session_file_edits(*db, "claude:s1", project(), paths);
  const auto& n = got[project_path_key(at("new.txt"))];
  EXPECT_TRUE(n.rebuilt);
  EXPECT_FALSE(n.before);
  EXPECT_EQ(n.after, "n\n");
  const auto& g = got[project_path_key(at("gone.txt"))];
  EXPECT_FALSE(g.rebuilt);
  EXPECT_EQ(g.ops.size(), 1u);
  const auto& c = got[project_path_key(at("crlf.txt"))];
  EXPECT_TRUE(c.rebuilt);
  EXPECT_EQ(c.before, "one\ntwo\n");
  EXPECT_EQ(c.after, "uno\ntwo\n");
  EXPECT_FALSE(got.contains(project_path_key(at("failed.txt"))));
  const auto& b = got[project_path_key(at("big.txt"))];
  EXPECT_FALSE(b.rebuilt);
  EXPECT_EQ(b.ops.size(), 1u);
  EXPECT_EQ(got.size(), 4u);

  EXPECT_TRUE(session_file_edits(*db, "claude:none", project(), paths).empty());
}


TEST_F(SessionFileEdits, CodexAndGrokLogsRebuildToo) {
  struct Case {
    const char* provider;
    std::string log;
  };
  const std::string patch = "*** Begin Patch\n*** Add File: made.txt\n+fresh\n*** Update File: kept.txt\n@@\n a\n-b\n+B\n*** End Patch\n";
  const Json codex{{"type", "response_item"}, {"payload", {{"type", "custom_tool_call"}, {"name", "apply_patch"}, {"input", patch}}}};
  auto grok_call = [&](const std::string& id, const std::string& tool, Json raw) {
    return Json{{"params", {{"update", {{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"title", tool}, {"rawInput", raw}}}}}}.dump() + "\n";
  };
  auto grok_done = [&](const std::string& id, const std::string& file, const std::string& old_text) {
    Json diff{{"type", "diff"}, {"path", file}, {"oldText", old_text}};
    return Json{{"params", {{"update", {{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", "completed"},
                                        {"content", Json::array({diff})}}}}}}
               .dump() + "\n";
  };
  const Case cases[] = {
      {"codex", codex.dump() + "\n"},
      {"grok", grok_call("g1", "write", {{"file_path", "made.txt"}, {"content", "fresh\n"}}) + grok_done("g1", at("made.txt"), "") +
                   grok_call("g2", "search_replace", {{"file_path", at("kept.txt")}, {"old_string", "a\nb"}, {"new_string", "a\nB"}})},
  };
  for (const auto& c : cases) {
    {
      auto conn = db->lock();
      ASSERT_TRUE(conn->run("DELETE FROM sessions"));
      ASSERT_TRUE(conn->run("DELETE FROM projects"));
    }
    session_make("2026-01-01T00:00:00Z", c.provider);
    test::write_file(dir.file("log.jsonl"), c.log);
    test::write_file(at("made.txt"), "fresh\n");
    test::write_file(at("kept.txt"), "a\nB\nc\n");
    auto got = session_file_edits(*db, "claude:s1", project(), {at("made.txt"), at("kept.txt")});
    const auto& made = got[project_path_key(at("made.txt"))];
    EXPECT_TRUE(made.rebuilt) << c.provider;
    EXPECT_FALSE(made.before) << c.provider;
    EXPECT_EQ(made.after, "fresh\n") << c.provider;
    const auto& kept = got[project_path_key(at("kept.txt"))];
    EXPECT_TRUE(kept.rebuilt) << c.provider;
    EXPECT_EQ(kept.before, "a\nb\nc\n") << c.provider;
  }
}

}  // namespace
}  // namespace tv
