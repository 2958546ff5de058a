#include "engine/tool_files/asker.h"

#include <gtest/gtest.h>

#include "engine/store/project_keys.h"
#include "engine/store/db.h"
#include "tests/support/scoped_env.h"
#include "tests/support/script_agent.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

class ToolFilesAsker : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir.db();
    ASSERT_TRUE(settings_set(*db_, "cli.claude.path", claude.program()));
  }
  test::TempDb dir;
  test::ScopedEnv path{"PATH", dir.file("empty-path").c_str()};
  test::ScopedEnv home{"HOME", dir.file("home").c_str()};
  std::shared_ptr<Db> db_;
  test::ScriptAgent claude{dir.path(), "claude"};
};

TEST_F(ToolFilesAsker, TheNamedProgramWithTheJobsModelAndNoAccount) {
  auto got = tool_files_ask_model(*db_, dir.path(), dir.file("proj"), "claude");
  ASSERT_TRUE(got) << got.error().code << ": " << got.error().reason;
  EXPECT_EQ(got->second, "Claude Code");
  EXPECT_EQ(got->first.choice, (Choice{"claude", 0}));
  EXPECT_EQ(asker_model_label(got->first), "opus");
  EXPECT_EQ(got->first.effort, "");
  EXPECT_EQ(got->first.scratch, dir.file("asks/tool-files"));
}

TEST_F(ToolFilesAsker, UnknownNamesAndUnreadableAccounts) {
  // A name with a capital letter is no program; the closed database shows nothing is read.
  ASSERT_TRUE(db_->close_checkpointed());
  auto wrong = tool_files_ask_model(*db_, dir.path(), dir.file("proj"), "Claude");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, "no_cli");
  EXPECT_EQ(wrong.error().reason, "no such tool: Claude");
  EXPECT_FALSE(wrong.error().choice);
  auto gone = tool_files_ask_model(*db_, dir.path(), dir.file("proj"), "codex");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, "gone");
  EXPECT_GT(gone.error().at_ms, 0);
}

}  // namespace
}  // namespace tv
