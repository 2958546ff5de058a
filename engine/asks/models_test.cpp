#include "engine/asks/models.h"

#include <gtest/gtest.h>

#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

class TaskModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
  }
  void set(const char* key, const char* value) { ASSERT_TRUE(settings_set(*db_, key, value)); }
  void models_file(const std::string& home, const std::vector<std::string>& slugs) {
    Json list = Json::array();
    for (const auto& s : slugs) list.push_back(Json{{"slug", s}, {"display_name", s}});
    std::filesystem::create_directories(home);
    test::write_file(home + "/models_cache.json", json_dump(Json{{"models", list}}));
  }
  TaskModels of(const char* program, const char* task, int64_t account = 0) {
    return task_model_setting(*db_, program, account, task);
  }

  test::TempDb dir_;
  std::shared_ptr<Db> db_;
  test::ScopedEnv codex_home_{"CODEX_HOME", dir_.file("codex-home")};
  test::ScopedEnv grok_home_{"GROK_HOME", dir_.file("grok-home")};
};

TEST_F(TaskModelsTest, Claude) {
  EXPECT_EQ(of("claude", "translate"), (TaskModels{{"haiku"}, ""}));
  set("mail.translate_model", "   ");
  EXPECT_EQ(of("claude", "translate"), (TaskModels{{"haiku"}, ""}));
  set("mail.translate_model", " sonnet");
  EXPECT_EQ(of("claude", "translate"), (TaskModels{{" sonnet"}, ""}));
  EXPECT_EQ(of("claude", "review"), (TaskModels{{"opus"}, ""}));
  EXPECT_EQ(of("claude", "draft"), (TaskModels{{"sonnet"}, ""}));

  EXPECT_EQ(of("claude", "screen"), (TaskModels{{"opus"}, ""}));
  set("cli.claude.offer", R"({"models":[{"value":"A","displayName":"a"},{"value":"B","displayName":"b"}]})");
  EXPECT_EQ(of("claude", "screen"), (TaskModels{{"A", "B"}, ""}));
  set("support.screen_model", "B");
  EXPECT_EQ(of("claude", "screen"), (TaskModels{{"B", "A"}, ""}));
  set("support.screen_model", "A");
  set("cli.claude.offer", R"({"models":[{"value":"A"}]})");
  EXPECT_EQ(of("claude", "screen"), (TaskModels{{"A"}, ""}));
  // The offer is read best first and never names "default".
  set("support.screen_model", " ");
  set("cli.claude.offer",
      R"({"models":[{"value":"default","resolvedModel":"claude-opus-5"},{"value":"haiku"},{"value":"opus"}]})");
  EXPECT_EQ(of("claude", "screen"), (TaskModels{{"opus", "haiku"}, ""}));
  set("cli.claude.offer", "not json");
  EXPECT_EQ(of("claude", "screen"), (TaskModels{{"opus"}, ""}));
}

TEST_F(TaskModelsTest, CodexAndTheAstraRule) {
  EXPECT_EQ(of("codex", "map"), (TaskModels{{"gpt-6.1-sol"}, "medium"}));
  set("map.codex_model", "gpt-astra-2");
  EXPECT_EQ(of("codex", "map"), (TaskModels{{"gpt-6.1-sol"}, "medium"}));
  set("map.codex_model", "gpt-5.5");
  EXPECT_EQ(of("codex", "map"), (TaskModels{{"gpt-5.5"}, "medium"}));
  // Astra is only refused where the table says so.
  set("mail.codex_model", "gpt-astra-2");
  EXPECT_EQ(of("codex", "read"), (TaskModels{{"gpt-astra-2"}, ""}));

  // Codex lists no models: the program default is the empty name.
  EXPECT_EQ(of("codex", "screen"), (TaskModels{{""}, "high"}));
  models_file(dir_.file("codex-home"), {"gpt-astra-1", "gpt-5.5", "gpt-5.5-mini"});
  EXPECT_EQ(of("codex", "screen"), (TaskModels{{"gpt-astra-1"}, "high"}));
  EXPECT_EQ(of("codex", "translate"), (TaskModels{{"gpt-astra-1"}, "low"}));
  set("mail.codex_model", "");
  EXPECT_EQ(of("codex", "read"), (TaskModels{{"gpt-5.5-mini"}, "low"}));
  EXPECT_EQ(of("codex", "draft"), (TaskModels{{"gpt-6.1-sol"}, "high"}));
  set("mail.codex_translate_model", "m1");
  EXPECT_EQ(of("codex", "translate"), (TaskModels{{"m1"}, "low"}));
  set("site.review_codex_model", "m2");
  EXPECT_EQ(of("codex", "review"), (TaskModels{{"m2"}, ""}));
}

TEST_F(TaskModelsTest, CodexAccountListComesFirst) {
  models_file(dir_.file("codex-home"), {"home-model"});
  models_file(dir_.file("acc"), {"account-model"});
  {
    auto c = db_->lock();
    ASSERT_TRUE(c->run("INSERT INTO accounts(id, name, folder, folder_key, created_at, provider) "
                       "VALUES(5, 'Work', ?1, ?1, 'now', 'codex')",
                       dir_.file("acc")));
  }
  EXPECT_EQ(of("codex", "screen", 5), (TaskModels{{"account-model"}, "high"}));
  EXPECT_EQ(of("codex", "screen", 0), (TaskModels{{"home-model"}, "high"}));
  EXPECT_EQ(of("codex", "screen", 99), (TaskModels{{"home-model"}, "high"}));
}

TEST_F(TaskModelsTest, Grok) {
  EXPECT_EQ(of("grok", "draft"), (TaskModels{{"grok-4.7"}, ""}));
  EXPECT_EQ(of("grok", "screen"), (TaskModels{{"grok-4.7"}, "high"}));
  set("mail.grok_translate_model", "grok-fast");
  EXPECT_EQ(of("grok", "translate"), (TaskModels{{"grok-fast"}, "low"}));
  models_file(dir_.file("grok-home"), {"grok-5"});
  EXPECT_EQ(of("grok", "market"), (TaskModels{{"grok-5"}, ""}));
  EXPECT_EQ(of("grok", "describe"), (TaskModels{{"grok-5"}, "low"}));
}

}  // namespace
}  // namespace tv
