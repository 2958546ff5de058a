#include "engine/cli/status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "engine/base/json.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/agent_programs.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

using namespace std::chrono_literals;

class CliStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
  }
  std::string program(const std::string& name, const std::string& body) {
    const std::string path = dir_.file(name);
    test::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  test::TempDb dir_;
  std::shared_ptr<Db> db_;
};

TEST_F(CliStatusTest, VersionOrWhyNot) {
  struct Case {
    const char* body;
    const char* version;  // "" for none
    const char* error;    // after the path; "" for none
  } cases[] = {
      {"echo 'codex-cli 1.2.3'", "codex-cli 1.2.3", ""},
      {"exit 0", "", " printed no version"},
      {"echo oops >&2; exit 3", "", " printed no version"},
      // Silent for longer than the wait: ended, and said so.
      {"exec sleep 30", "", " printed no version and was ended"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = program("codex-" + std::to_string(++n), c.body);
    ASSERT_TRUE(settings_set(*db_, "cli.codex.path", path));
    const auto start = std::chrono::steady_clock::now();
    const CliStatus status = cli_status_build(*db_, AgentProgram::codex, 500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.body;
    ASSERT_EQ(status.search.found, path) << c.body;
    EXPECT_EQ(status.search.found_by, "user");
    EXPECT_EQ(status.version.value_or(""), c.version) << c.body;
    EXPECT_EQ(status.error.value_or(""), std::string(c.error).empty() ? "" : path + c.error) << c.body;
  }
}

TEST_F(CliStatusTest, BlankSettingSearchesAsIfNoneWasSet) {
  ASSERT_TRUE(settings_set(*db_, "cli.codex.path", "   "));
  const CliStatus status = cli_status_build(*db_, AgentProgram::codex, 500ms);
  EXPECT_TRUE(std::find(status.search.looked_in.begin(), status.search.looked_in.end(), "   ") ==
              status.search.looked_in.end());
  if (!status.search.found) {
    EXPECT_FALSE(status.version);
    EXPECT_FALSE(status.error);
  }
  const Json json = *json_parse_strict(*cli_status_to_json(status));
  EXPECT_EQ(json.begin().key(), "search");
  EXPECT_TRUE(json["search"].contains("looked_in"));
}

TEST_F(CliStatusTest, JsonShapeAndBadPaths) {
  CliStatus status;
  status.search.found = "/opt/codex";
  status.search.found_by = "user";
  status.search.looked_in = {"/opt/codex"};
  status.version = "1.0";
  const Json json = *json_parse_strict(*cli_status_to_json(status));
  EXPECT_EQ(json.dump(), R"({"search":{"found":{"path":"/opt/codex","source":"user"},"looked_in":["/opt/codex"]},"version":"1.0","error":null})");
  status.search.looked_in.push_back("/opt/\xff");
  EXPECT_FALSE(cli_status_to_json(status));
}

TEST_F(CliStatusTest, TheRealClaudeCodeGivesItsVersion) {
  TV_REQUIRE_REAL_CLAUDE();
  ASSERT_TRUE(settings_set(*db_, "cli.claude.path", test::real_claude_program()));
  const CliStatus status = cli_status_build(*db_, AgentProgram::claude);
  ASSERT_TRUE(status.version) << status.error.value_or("");
  EXPECT_NE(status.version->find("Claude Code"), std::string::npos) << *status.version;
  EXPECT_FALSE(status.error);
}

}  // namespace
}  // namespace tv
