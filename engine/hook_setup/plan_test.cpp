#include "engine/hook_setup/plan.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/agent_settings/write.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace tv {
namespace {

const std::string kProgram = "/data/bin/tollivane-hook";
const Want kAll{true, true, true};

std::string command_json(const std::string& mode) {
  return "{\n            \"type\": \"command\",\n            \"command\": \"" + kProgram + "\",\n            \"args\": [\n"
         "              \"" + mode + "\"\n            ],\n            \"timeout\": 5\n          }";
}

std::string group_json(const std::string& mode, const std::string& matcher = "") {
  std::string g = "{\n";
  if (!matcher.empty()) g += "        \"matcher\": \"" + matcher + "\",\n";
  return g + "        \"hooks\": [\n          " + command_json(mode) + "\n        ]\n      }";
}

TEST(HookPlan, AMissingFileGetsTheExactText) {
  test::TempDir dir;
  auto plan = hooks_plan(dir.file("settings.json"), kProgram, kAll);
  ASSERT_TRUE(plan) << plan.error().message();
  std::string expected = "{\n  \"statusLine\": {\n    \"type\": \"command\",\n    \"command\": \"" + kProgram +
                         " StatusLine\"\n  },\n  \"hooks\": {\n    \"PreToolUse\": [\n      " +
                         group_json("PreToolUse", "AskUserQuestion|ExitPlanMode") + ",\n      " +
                         group_json("Guard", "Bash|PowerShell") + "\n    ]";
  for (std::string event : {"PermissionRequest", "Notification", "Stop", "SessionStart", "SessionEnd",
                            "InstructionsLoaded", "ConfigChange"}) {
    expected += ",\n    \"" + event + "\": [\n      " + group_json(event) + "\n    ]";
  }
  expected += "\n  }\n}\n";
  EXPECT_EQ(plan->after, expected);
  EXPECT_EQ(plan->before, std::nullopt);
  EXPECT_TRUE(plan->had.empty());
  EXPECT_EQ(plan->entries.size(), 10u);
  EXPECT_EQ(plan->entries.back().event, "StatusLine");
}

TEST(HookPlan, ASecondPlanChangesNothingAndApplyingItWritesNothing) {
  test::TempDir dir;
  const std::string path = dir.file("settings.json");
  auto first = hooks_plan(path, kProgram, kAll);
  ASSERT_TRUE(first);
  auto applied = agent_settings_apply(*first);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->copy, std::nullopt);
  EXPECT_EQ(test::read_file(path), first->after);

  auto second = hooks_plan(path, kProgram, kAll);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->after, *second->before);
  EXPECT_EQ(second->had, first->entries);
  auto again = agent_settings_apply(*second);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->copy, std::nullopt);
  EXPECT_TRUE(settings_copies_list(path).empty());
}

TEST(HookPlan, TheOwnersEntriesStayInPlaceAndTabsAndCrLfAreKept) {
  test::TempDir dir;
  const std::string path = dir.file("settings.json");
  std::string old =
      "{\r\n\t\"model\": \"x\",\r\n\t\"hooks\": {\r\n\t\t\"PreToolUse\": [\r\n\t\t\t{\r\n\t\t\t\t\"matcher\": \"Bash\",\r\n"
      "\t\t\t\t\"hooks\": [\r\n\t\t\t\t\t{\"type\": \"command\", \"command\": \"mine.sh\"},\r\n"
      "\t\t\t\t\t{\"type\": \"command\", \"command\": \"/old/tollivane-hook\", \"args\": [\"Guard\"]}\r\n"
      "\t\t\t\t]\r\n\t\t\t}\r\n\t\t]\r\n\t},\r\n\t\"z\": 1\r\n}";
  test::write_file(path, old);
  auto plan = hooks_plan(path, kProgram, Want{false, true, false});
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->others, 1);
  EXPECT_EQ(plan->had, (std::vector<HookEntry>{{"PreToolUse", "Bash", "/old/tollivane-hook", true}}));
  EXPECT_EQ(plan->after.find('\n'), plan->after.find("\r\n") + 1);
  EXPECT_EQ(plan->after.find("\n \t"), std::string::npos);
  EXPECT_FALSE(plan->after.ends_with("\n"));
  EXPECT_NE(plan->after.find("\r\n\t\"model\": \"x\""), std::string::npos);
  Json after = Json::parse(plan->after);
  EXPECT_EQ(after.dump().find("/old/"), std::string::npos);
  ASSERT_EQ(after["hooks"]["PreToolUse"].size(), 2u);
  EXPECT_EQ(after["hooks"]["PreToolUse"][0]["hooks"], Json::parse(R"([{"type":"command","command":"mine.sh"}])"));
  EXPECT_EQ(after["hooks"]["PreToolUse"][1]["matcher"], "Bash|PowerShell");
  std::vector<std::string> keys;
  for (auto& [k, v] : after.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "hooks", "z"}));
}

TEST(HookPlan, NothingWantedTakesOutOnlyTheProgramsEntries) {
  test::TempDir dir;
  const std::string path = dir.file("settings.json");
  ASSERT_TRUE(agent_settings_apply(*hooks_plan(path, kProgram, kAll)));
  Json object = Json::parse(test::read_file(path));
  object["theme"] = "dark";
  test::write_file(path, settings_text_render(test::read_file(path), object));
  auto plan = hooks_plan(path, kProgram, Want{});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->after, "{\n  \"theme\": \"dark\"\n}\n");
  EXPECT_EQ(plan->had.size(), 10u);
  EXPECT_TRUE(plan->entries.empty());
  auto applied = agent_settings_apply(*plan);
  ASSERT_TRUE(applied);
  EXPECT_TRUE(applied->copy.has_value());

  // A plan that changes nothing keeps even a null status line; a missing file stays empty.
  test::write_file(path, R"({"statusLine": null})");
  EXPECT_EQ(hooks_plan(path, kProgram, Want{})->after, R"({"statusLine": null})");
  EXPECT_EQ(hooks_plan(path, kProgram, Want{true, false, false})->after.find("statusLine"), std::string::npos);
  auto empty = hooks_plan(dir.file("none.json"), kProgram, Want{});
  EXPECT_EQ(empty->after, "");
  EXPECT_EQ(empty->before, std::nullopt);
}

TEST(HookPlan, TheOwnersStatusLineIsNeverReplaced) {
  test::TempDir dir;
  const std::string path = dir.file("settings.json");
  const std::string mine = "{\n  \"statusLine\": {\n    \"type\": \"command\",\n    \"command\": \"my-line.sh\"\n  }\n}\n";
  test::write_file(path, mine);
  auto taken = hooks_plan(path, kProgram, kAll);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, "status_line_taken");
  EXPECT_EQ(taken.error().file, path);

  auto hooks_only = hooks_plan(path, kProgram, Want{true, true, false});
  ASSERT_TRUE(hooks_only);
  EXPECT_EQ(Json::parse(hooks_only->after)["statusLine"]["command"], "my-line.sh");
  EXPECT_EQ(test::read_file(path), mine);
}

TEST(HookPlan, ApplyNoticesAFileChangedBeforeTheWrite) {
  test::TempDir dir;
  const std::string path = dir.file("settings.json");
  test::write_file(path, "{}");
  auto plan = hooks_plan(path, kProgram, kAll);
  ASSERT_TRUE(plan);
  test::write_file(path, "{\"theirs\": 1}");
  auto applied = agent_settings_apply(*plan);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().code, "changed_meanwhile");
  EXPECT_EQ(test::read_file(path), "{\"theirs\": 1}");
}

}  // namespace
}  // namespace tv
