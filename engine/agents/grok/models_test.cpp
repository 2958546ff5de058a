// Grok's models read from its models cache, and the lists of a provider's models.
#include "engine/agents/grok/models.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

void cache_write(const std::string& folder, const std::string& text) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/models_cache.json") << text;
}

std::vector<std::string> slugs(const Json& list) {
  std::vector<std::string> out;
  for (const Json& m : list) out.push_back(m["slug"]);
  return out;
}

TEST(GrokModels, OrderHiddenAndEfforts) {
  test::TempDir dir;
  cache_write(dir.path(), R"({"models":{
    "alpha-2-build-5":{"info":{}},
    "alpha-1":{"info":{"hidden":false}},
    "secret":{"info":{"hidden":true}},
    "beta-1":{"info":{"name":"Beta","reasoning_efforts":[{"value":"low"},{"value":3},{"value":"high"}],"reasoning_effort":"low"}},
    "alpha-2":{}
  }})");
  const Json list = grok_models_read(dir.path());
  EXPECT_EQ(slugs(list["models"]), (std::vector<std::string>{"beta-1", "alpha-2", "alpha-2-build-5", "alpha-1"}));
  EXPECT_EQ(json_dump(list["models"][0]),
            R"({"slug":"beta-1","name":"Beta","efforts":["low","high"],"default_effort":"low"})");
  EXPECT_EQ(json_dump(list["models"][1]), R"({"slug":"alpha-2","name":"alpha-2","efforts":[],"default_effort":null})");
  EXPECT_TRUE(list["model"].is_null() && list["effort"].is_null());
}

TEST(GrokModels, MissingOrBrokenFilesGiveNoModels) {
  test::TempDir dir;
  EXPECT_EQ(json_dump(grok_models_read(dir.file("none"))), R"({"models":[],"model":null,"effort":null})");
  for (const char* text : {"not json", R"({"models":[{"info":{}}]})", "[]"}) {
    cache_write(dir.path(), text);
    EXPECT_EQ(grok_models_read(dir.path())["models"], Json::array()) << text;
  }
}

TEST(GrokModels, BaseId) {
  EXPECT_EQ(grok_model_base_id("alpha-2-build-5"), "alpha-2");
  EXPECT_EQ(grok_model_base_id("alpha-2"), "alpha-2");
  EXPECT_EQ(grok_model_base_id("a-build-x-build-y"), "a");
}

TEST(GrokModels, ProviderListFallsBackToTheDefaultFolder) {
  test::TempDir dir;
  cache_write(dir.file("home"), R"({"models":{"grok-4":{}}})");
  cache_write(dir.file("account"), R"({"models":{}})");
  test::ScopedEnv home("GROK_HOME", dir.file("home"));
  EXPECT_EQ(slugs(agent_models_list("grok", dir.file("account"))), (std::vector<std::string>{"grok-4"}));
  cache_write(dir.file("account"), R"({"models":{"grok-9":{}}})");
  EXPECT_EQ(slugs(agent_models_list("grok", dir.file("account"))), (std::vector<std::string>{"grok-9"}));
  // Codex is read with Codex's readers: Grok's file in the same folder is not looked at.
  test::ScopedEnv codex_home("CODEX_HOME", dir.file("home"));
  EXPECT_EQ(agent_models_list("codex", dir.file("account")), Json::array());
}

}  // namespace
}  // namespace tv
