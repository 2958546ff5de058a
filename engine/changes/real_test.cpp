// The real Claude Code (the pinned npm release), answered by the loopback model service,
// writes and edits files of a project; the session log it leaves is read back into the
// edits of those files, the failed edit left out, and undone into the texts before.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "engine/base/json.h"
#include "engine/changes/edits_read.h"
#include "engine/changes/file_edits.h"
#include "engine/changes/line_diff.h"
#include "engine/store/project_keys.h"
#include "platform/process.h"
#include "tests/support/agent_programs.h"
#include "tests/support/foreign_server.h"
#include "tests/support/line_program.h"
#include "tests/support/model_service.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool real_edits_is(const std::string& line, const char* type) {
  try {
    return Json::parse(line).value("type", "") == type;
  } catch (const std::exception&) {
    return false;
  }
}

TEST(RealClaudeEdits, TheSessionLogGivesTheEditsOfEachFile) {
  TV_REQUIRE_REAL_CLAUDE();
  test::TempDir dir;
  test::ModelService service;
  test::ForeignServer trap{""};
  for (auto sub : {"home", "config", "project", "tmp"}) fs::create_directories(dir.file(sub));
  test::write_file(dir.file("config/settings.json"), test::claude_loopback_settings(service.base_url()).dump());
  const std::string project = dir.file("project");
  const std::string notes = project + "/notes.txt", old = project + "/old.txt";
  test::write_file(old, "old text\n");

  service.push_tool("Write", Json{{"file_path", notes}, {"content", "one\ntwo\nthree\n"}}.dump(), "toolu_w1");
  service.push_tool("Edit", Json{{"file_path", notes}, {"old_string", "two"}, {"new_string", "zwei"}}.dump(), "toolu_e1");
  service.push_tool("Edit", Json{{"file_path", notes}, {"old_string", "not there"}, {"new_string", "x"}}.dump(), "toolu_e2");
  service.push_tool("Read", Json{{"file_path", old}}.dump(), "toolu_r1");
  service.push_tool("Write", Json{{"file_path", old}, {"content", "new text\n"}}.dump(), "toolu_w2");
  service.push_text("Done.");

  platform::SpawnRequest r;
  r.program = test::real_claude_program();
  r.argv = {"claude", "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose", "--permission-mode",
            "acceptEdits"};
  r.folder = project;
  r.env = test::agent_clean_env(dir.file("home"), "CLAUDE_CONFIG_DIR", dir.file("config"), dir.file("tmp"),
                                "http://127.0.0.1:" + std::to_string(trap.port()));
  auto program = test::LineProgram::start(r);
  ASSERT_TRUE(program);
  ASSERT_TRUE(program->send(Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", "Edit the notes."}}}}.dump()));
  auto result = program->wait_line([](const std::string& l) { return real_edits_is(l, "result"); }, 120s);
  ASSERT_TRUE(result) << program->error_text();
  program->close_input();
  EXPECT_EQ(program->wait_exit(60s), 0);
  EXPECT_EQ(test::read_file(notes), "one\nzwei\nthree\n");
  EXPECT_EQ(test::read_file(old), "new text\n");

  std::string transcript;
  for (const auto& e : fs::recursive_directory_iterator(dir.file("config/projects")))
    if (e.path().extension() == ".jsonl") transcript = e.path().string();
  ASSERT_FALSE(transcript.empty());

  const std::set<std::string> wanted{project_path_key(notes), project_path_key(old)};
  auto edits = transcript_edits_read(transcript, "claude", project, wanted);
  const auto& n = edits[project_path_key(notes)];
  ASSERT_EQ(n.size(), 2u) << "the failed edit is left out";
  EXPECT_EQ(n[0].kind, EditOp::Kind::write);
  EXPECT_EQ(n[0].before.kind, BeforeText::Kind::absent);
  EXPECT_EQ(n[1].kind, EditOp::Kind::replace);
  EXPECT_EQ(n[1].old_text, "two");
  EXPECT_EQ(n[1].new_text, "zwei");
  const auto& o = edits[project_path_key(old)];
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].before, (BeforeText{BeforeText::Kind::text, "old text\n"}));

  // Undone on the files as they are now, the texts before come back.
  auto notes_before = edits_undo(test::read_file(notes), n);
  ASSERT_TRUE(notes_before);
  EXPECT_FALSE(*notes_before);
  auto old_before = edits_undo(test::read_file(old), o);
  ASSERT_TRUE(old_before && *old_before);
  EXPECT_EQ(**old_before, "old text\n");
  EXPECT_EQ(text_unified_diff("old.txt", **old_before, test::read_file(old)),
            "--- a/old.txt\n+++ b/old.txt\n@@ -1 +1 @@\n-old text\n+new text\n");
  EXPECT_EQ(trap.accepted(), 0) << "the program tried to reach another host";
}

}  // namespace
}  // namespace tv
