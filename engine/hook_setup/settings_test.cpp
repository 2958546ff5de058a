#include "engine/hook_setup/settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace tv {
namespace {

TEST(HookSettingsRead, MissingBlankAndMarkedFiles) {
  test::TempDir dir;
  auto none = agent_settings_read(dir.file("none.json"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->text);
  EXPECT_EQ(none->object, Json::object());

  test::write_file(dir.file("blank.json"), "  \n\n ");
  auto blank = agent_settings_read(dir.file("blank.json"));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->text, "  \n\n ");
  EXPECT_EQ(blank->object, Json::object());

  test::write_file(dir.file("bom.json"), "\xEF\xBB\xBF\xEF\xBB\xBF{\"b\": 1, \"a\": 2}");
  auto bom = agent_settings_read(dir.file("bom.json"));
  ASSERT_TRUE(bom) << bom.error().message();
  EXPECT_EQ(bom->text, "\xEF\xBB\xBF\xEF\xBB\xBF{\"b\": 1, \"a\": 2}");
  EXPECT_EQ(bom->object.dump(), R"({"b":1,"a":2})");  // file order kept

  test::write_file(dir.file("shapes.json"), R"({"hooks": {"Stop": [1, "x"]}})");
  auto shapes = agent_settings_read(dir.file("shapes.json"));
  ASSERT_TRUE(shapes);
  auto found = hooks_found(shapes->object);
  EXPECT_TRUE(found.entries.empty());
  EXPECT_EQ(found.others, 0);
}

TEST(HookSettingsRecognise, TheHookProgramInAnyFolderAndCase) {
  struct Case {
    Json value;
    bool ours;
  } cases[] = {
      {{{"type", "command"}, {"command", "\"C:\\Program Files\\T\\TOLLIVANE-HOOK.EXE\""}}, true},
      {{{"type", "command"}, {"command", " /home/a/.local/share/tollivane/bin/tollivane-hook "}}, true},
      {{{"type", "command"}, {"command", "C:/x/tollivane-hook.exe Guard"}}, false},
      {{{"type", "command"}, {"command", "C:/x/tollivane-hook.exe.bak"}}, false},
      {{{"type", "script"}, {"command", "C:/x/tollivane-hook.exe"}}, false},
      {{{"type", "command"}}, false},
      {"tollivane-hook", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hook_program_command(c.value), c.ours) << c.value.dump();

  EXPECT_EQ(status_line_ours({{"statusLine", {{"type", "command"}, {"command", "\"C:/a b/tollivane-hook.exe\" StatusLine"}}}}),
            "C:/a b/tollivane-hook.exe");
  EXPECT_EQ(status_line_ours({{"statusLine", {{"type", "command"}, {"command", "C:/a/tollivane-hook.exe statusline"}}}}),
            std::nullopt);
  EXPECT_EQ(status_line_ours({{"statusLine", {{"type", "text"}, {"command", "C:/a/tollivane-hook.exe StatusLine"}}}}),
            std::nullopt);
}

TEST(HookSettingsRecognise, FoundEntriesAndOtherCommands) {
  Json object = Json::parse(R"({
    "hooks": {
      "PreToolUse": [
        {"matcher": "Bash", "hooks": [{"type": "command", "command": "mine.sh"},
                                      {"type": "command", "command": "/d/bin/tollivane-hook", "args": ["Guard"]}]},
        {"hooks": "not a list"},
        7
      ],
      "Stop": [{"hooks": [{"type": "command", "command": "/d/bin/tollivane-hook", "args": ["Stop"]}, 3]}]
    },
    "statusLine": {"type": "command", "command": "/d/bin/tollivane-hook StatusLine"}
  })");
  auto found = hooks_found(object);
  EXPECT_EQ(found.others, 2);
  EXPECT_EQ(found.entries, (std::vector<HookEntry>{{"PreToolUse", "Bash", "/d/bin/tollivane-hook", true},
                                                   {"Stop", std::nullopt, "/d/bin/tollivane-hook", false},
                                                   {"StatusLine", std::nullopt, "/d/bin/tollivane-hook", false}}));
}

TEST(HookSettingsWanted, NineEntriesInOrder) {
  auto all = hooks_wanted("P", true, true);
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all.front(), (HookEntry{"PreToolUse", "AskUserQuestion|ExitPlanMode", "P", false}));
  EXPECT_EQ(all.back(), (HookEntry{"PreToolUse", "Bash|PowerShell", "P", true}));
  std::vector<std::string> events;
  for (const auto& e : all) events.push_back(e.event);
  EXPECT_EQ(events, (std::vector<std::string>{"PreToolUse", "PermissionRequest", "Notification", "Stop", "SessionStart",
                                              "SessionEnd", "InstructionsLoaded", "ConfigChange", "PreToolUse"}));
  EXPECT_TRUE(hooks_wanted("P", false, false).empty());
  EXPECT_EQ(hooks_wanted("P", false, true).size(), 1u);
  EXPECT_EQ(hook_entry_mode(all.back()), "Guard");
  EXPECT_EQ(hook_entry_mode(all[3]), "Stop");
}

}  // namespace
}  // namespace tv
