#include "engine/sessions/account_folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/sessions/homes.h"
#include "engine/sessions/log_scan.h"
#include "engine/sessions/records.h"
#include "engine/store/db.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

class AccountFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
  }
  void TearDown() override {
    // The cache lives for the process: leave it as the other tests expect it.
    for (Provider p : {Provider::claude, Provider::codex, Provider::grok}) account_session_folders_set(p, {});
  }

  void account_add(const std::string& provider, const std::string& name, const std::string& folder) {
    auto r = db_->lock()->run(
        "INSERT INTO accounts(name, folder, folder_key, created_at, provider) VALUES (?1, ?2, ?3, '2025-01-01', ?4)", name,
        folder, provider + ":" + folder, provider);
    ASSERT_TRUE(r) << r.error().display();
  }

  test::TempDb dir_{"data"};
  std::shared_ptr<Db> db_;
};

TEST_F(AccountFolders, EachAddedAccountGivesItsProgramsLogFolderInAccountOrder) {
  account_add("codex", "work", "/acc/codex-work");
  account_add("claude", "second", "/acc/claude-second/");
  account_add("codex", "home", "/acc/codex-home");
  account_add("grok", "g", "/acc/grok");
  const struct {
    const char* program;
    std::vector<std::string> dirs;
  } cases[] = {
      {"claude", {"/acc/claude-second/projects"}},
      {"codex", {"/acc/codex-work/sessions", "/acc/codex-home/sessions"}},
      {"grok", {"/acc/grok/sessions"}},
  };
  for (const auto& c : cases) {
    auto dirs = account_session_dirs(*db_, c.program);
    ASSERT_TRUE(dirs) << dirs.error().display();
    EXPECT_EQ(*dirs, c.dirs) << c.program;
  }
  EXPECT_FALSE(account_session_dirs(*db_, "gemini"));
}

TEST_F(AccountFolders, AProgramWithoutAddedAccountsHasNone) {
  account_add("codex", "work", "/acc/codex-work");
  // A blank folder would name a place relative to wherever the engine runs.
  account_add("grok", "blank", "  ");
  for (const char* program : {"claude", "grok"}) {
    auto dirs = account_session_dirs(*db_, program);
    ASSERT_TRUE(dirs) << dirs.error().display();
    EXPECT_TRUE(dirs->empty()) << program;
  }
}

TEST_F(AccountFolders, RefreshReplacesEachListAndAFailingProgramGetsAnEmptyOne) {
  account_add("claude", "c", "/acc/c");
  account_add("codex", "x", "/acc/x");
  account_add("grok", "g", "/acc/g");
  agent_caches_refresh(*db_);
  EXPECT_EQ(account_session_folders_get(Provider::claude), std::vector<std::string>{"/acc/c/projects"});
  EXPECT_EQ(account_session_folders_get(Provider::codex), std::vector<std::string>{"/acc/x/sessions"});
  EXPECT_EQ(account_session_folders_get(Provider::grok), std::vector<std::string>{"/acc/g/sessions"});

  // Codex's account list now fails (its column of projects is gone); the others still
  // follow the table.
  ASSERT_TRUE(db_->lock()->run("ALTER TABLE projects DROP COLUMN codex_account"));
  ASSERT_TRUE(db_->lock()->run("DELETE FROM accounts WHERE provider='claude'"));
  account_add("grok", "g2", "/acc/g2");
  agent_caches_refresh(*db_);
  EXPECT_TRUE(account_session_folders_get(Provider::claude).empty());
  EXPECT_TRUE(account_session_folders_get(Provider::codex).empty());
  EXPECT_EQ(account_session_folders_get(Provider::grok), (std::vector<std::string>{"/acc/g/sessions", "/acc/g2/sessions"}));
}

// A rollout written under an added Codex account is found by the scan once the caches are
// refreshed, and not before.
TEST_F(AccountFolders, TheScanLooksInAnAddedAccountsFolder) {
  test::ScopedEnv codex_env("CODEX_HOME", dir_.file("codex"));
  test::ScopedEnv claude_env("CLAUDE_CONFIG_DIR", dir_.file("claude"));
  test::ScopedEnv grok_env("GROK_HOME", dir_.file("grok"));
  const std::string folder = dir_.file("accounts/work");
  const std::string file = folder + "/sessions/2025/03/01/rollout-2025-03-01T10-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl";
  fs::create_directories(fs::path(file).parent_path());
  std::ofstream(file) << R"({"type":"session_meta","payload":{"cwd":"/p","originator":"codex_exec"}})" "\n"
                      << R"({"type":"event_msg","payload":{"type":"user_message","message":"hello"}})" "\n";
  account_add("codex", "work", folder);

  auto before = sessions_scan(*db_);
  ASSERT_TRUE(before) << before.error().display();
  EXPECT_EQ(before->files_seen, 0u);
  EXPECT_EQ(log_file_provider(file), std::nullopt);

  agent_caches_refresh(*db_);
  EXPECT_EQ(log_file_provider(file), Provider::codex);
  auto after = sessions_scan(*db_);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(after->files_seen, 1u);
  EXPECT_EQ(after->changed_sessions, std::vector<std::string>{"codex:0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"});
}

}  // namespace
}  // namespace tv
