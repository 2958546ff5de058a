// Codex's model list and defaults from its own files in a temporary home folder.
#include "engine/agents/codex/models.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace tv {
namespace {

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(CodexModels, ListOrderVisibilityAndDefaults) {
  test::TempDir dir;
  const std::string home = dir.file("codex");
  std::filesystem::create_directories(home);
  write_file(home + "/models_cache.json", R"({"models":[
    {"slug":"five","visibility":"list","priority":5,"display_name":"Five",
     "supported_reasoning_levels":[{"effort":"low"},{"effort":"medium"},{"nope":1},{"effort":"high"}],
     "default_reasoning_level":"medium","service_tiers":[{"id":"priority","name":"Fast"},{"name":"no id"}]},
    {"slug":"none-a","visibility":"list"},
    {"slug":"one","visibility":"list","priority":1},
    {"slug":"hidden","visibility":"hide","priority":0},
    {"visibility":"list","priority":0},
    {"slug":"none-b","visibility":"list","priority":1.5}
  ]})");
  write_file(home + "/config.toml", "model = \"five\"\nservice_tier = \" Fast \"\n[profiles.x]\nmodel_reasoning_effort = \"high\"\n");
  const Json list = codex_models_read(home);
  std::vector<std::string> slugs;
  for (const Json& m : list["models"]) slugs.push_back(m["slug"].get<std::string>());
  EXPECT_EQ(slugs, (std::vector<std::string>{"one", "five", "none-a", "none-b"}));
  EXPECT_EQ(json_dump(list["models"][1]),
            R"({"slug":"five","name":"Five","efforts":["low","medium","high"],"default_effort":"medium",)"
            R"("speeds":[{"id":"priority","name":"Fast","description":null}]})");
  EXPECT_EQ(list["models"][0]["name"], "one");
  EXPECT_EQ(list["model"], "five");
  EXPECT_TRUE(list["effort"].is_null());
  EXPECT_EQ(list["speed"], "priority");
}

TEST(CodexModels, NoHomeGivesEmptyParts) {
  test::TempDir dir;
  EXPECT_EQ(json_dump(codex_models_read(dir.file("missing"))), R"({"models":[],"model":null,"effort":null,"speed":null})");
}

}  // namespace
}  // namespace tv
