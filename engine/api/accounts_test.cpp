// The model lists of Codex and Grok answered through the dispatcher from the programs'
// caches in their home folders.
#include "engine/api/accounts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "engine/host/context.h"
#include "tests/support/scoped_env.h"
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

}  // namespace
}  // namespace tv
