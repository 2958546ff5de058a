// The accounts commands through the dispatcher: the model lists of Codex and Grok from the
// programs' caches in their home folders, and each agent program's status.
#include "engine/api/accounts.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "engine/core/context.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_db.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

class ModelListCommands : public ::testing::Test {
 protected:
  void cache(const std::string& folder, const std::string& text) {
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/models_cache.json") << text;
  }
  ApiOutcome run(std::string_view name) { return api_dispatch(ctx, name, Json::object()); }

  test::TempDir dir;
  EngineContext ctx;
  test::ScopedEnv grok_home{"GROK_HOME", dir.file("grok")};
  test::ScopedEnv codex_home{"CODEX_HOME", dir.file("codex")};
};

TEST_F(ModelListCommands, GrokAndCodexListTheirCachedModels) {
  cache(dir.file("grok"), R"({"models":{
    "grok-3":{"info":{"name":"Grok 3"}},
    "grok-4":{"info":{"name":"Grok 4","reasoning_efforts":[{"value":"low"},{"value":"high"}],"reasoning_effort":"low"}},
    "grok-4-build-2":{"info":{"hidden":true}}}})");
  cache(dir.file("codex"), R"({"models":[{"slug":"gpt-9","display_name":"GPT 9","priority":1,"visibility":"list"}]})");
  auto grok = run("grok_models");
  ASSERT_TRUE(grok.is_answered());
  EXPECT_EQ(grok.answer,
            R"({"models":[{"slug":"grok-4","name":"Grok 4","efforts":["low","high"],"default_effort":"low"},)"
            R"({"slug":"grok-3","name":"Grok 3","efforts":[],"default_effort":null}],"model":null,"effort":null})");
  auto codex = run("codex_models");
  ASSERT_TRUE(codex.is_answered());
  const Json listed = Json::parse(codex.answer);
  ASSERT_EQ(listed["models"].size(), 1u);
  EXPECT_EQ(listed["models"][0]["slug"], "gpt-9");
}

TEST_F(ModelListCommands, MissingOrBrokenCachesGiveEmptyLists) {
  EXPECT_EQ(run("grok_models").answer, R"({"models":[],"model":null,"effort":null})");
  cache(dir.file("grok"), "{not json");
  EXPECT_EQ(run("grok_models").answer, R"({"models":[],"model":null,"effort":null})");
  const auto codex = run("codex_models");
  ASSERT_TRUE(codex.is_answered());
  EXPECT_EQ(Json::parse(codex.answer)["models"], Json::array());
  EXPECT_TRUE(api_accounts_dispatch(ctx, "grok_model", Json::object()).is_not_mine());
}

// Each agent program's status command, through the engine's dispatcher, asks the program
// that its path setting names for its version.
TEST(AccountsCommands, EachProgramsStatusThroughTheDispatcher) {
  test::TempDb dir;
  EngineContext ctx;
  ctx.db = dir.db();
  struct Case {
    const char* command;
    const char* setting;
    const char* body;
    Json version;
    std::string error;  // after the path
  };
  const Case cases[] = {
      {"cli_status", "cli.claude.path", "echo '2.1.0 (Claude Code)'", "2.1.0 (Claude Code)", ""},
      {"codex_status", "cli.codex.path", "echo 'codex-cli 0.9'", "codex-cli 0.9", ""},
      {"grok_status", "cli.grok.path", "exit 0", nullptr, " printed no version"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.file(std::string(c.command) + ".sh");
    test::write_file(path, std::string("#!/bin/sh\n") + c.body + "\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    ASSERT_TRUE(settings_set(*ctx.db, c.setting, path));
    auto out = api_dispatch(ctx, c.command, Json::object());
    ASSERT_TRUE(out.is_answered()) << c.command;
    const Json answer = Json::parse(out.answer);
    EXPECT_EQ(answer["search"]["found"]["path"], path) << c.command;
    EXPECT_EQ(answer["search"]["found"]["source"], "user") << c.command;
    EXPECT_TRUE(answer["search"]["looked_in"].is_array());
    EXPECT_EQ(answer["version"].is_null() ? Json(nullptr) : Json(answer["version"]), c.version) << c.command;
    EXPECT_EQ(answer["error"], c.error.empty() ? Json(nullptr) : Json(path + c.error)) << c.command;
  }
  for (const char* other : {"cli_statuses", "codex_statu", "status"})
    EXPECT_TRUE(api_accounts_dispatch(ctx, other, Json::object()).is_not_mine()) << other;
}

}  // namespace
}  // namespace tv
