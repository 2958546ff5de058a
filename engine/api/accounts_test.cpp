#include "engine/api/accounts.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/host/context.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

// Each agent program's status command, through the engine's dispatcher, asks the program
// that its path setting names for its version.
TEST(AccountsCommands, EachProgramsStatusThroughTheDispatcher) {
  test::TempDir dir;
  auto db = db_open(dir.file("tollivane.db"));
  ASSERT_TRUE(db) << db.error().display();
  EngineContext ctx;
  ctx.db = *db;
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
